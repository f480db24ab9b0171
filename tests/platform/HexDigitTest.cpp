#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/text/HexDigit.h"

namespace {

// Every byte, against the C library's reading of a hexadecimal digit.
TEST(HexDigit, EveryByteIsItsDigitsValueOrNone) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const int expected = std::isxdigit(byte)
                             ? static_cast<int>(std::strtol(std::string(1, c).c_str(), nullptr, 16))
                             : -1;
    EXPECT_EQ(platform::hexValue(c), expected) << "byte " << byte;
  }
  static_assert(platform::hexValue('f') == 15 && platform::hexValue('G') == -1);
}

}  // namespace
