/*
 * Quotes text for JSON one byte at a time, so multi-byte UTF-8 passes through untouched.
 */
#include "tests/support/JsonString.h"

#include <cstdio>

namespace testsupport {

std::string jsonString(std::string_view text) {
  std::string quoted = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

}  // namespace testsupport
