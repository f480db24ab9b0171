#include <gtest/gtest.h>

#include <string>

#include "addon/group-locator/GroupIdentifier.h"

namespace {

using grouplocator::decodeGroupIdentifier;

std::optional<std::string_view> decode(const std::string& bytes) {
  return decodeGroupIdentifier(bytes.data(), bytes.size());
}

TEST(GroupIdentifier, ValidUtf8IsTheIdentifierAsItStands) {
  const std::string cases[] = {"",
                               "T4KQ8W2NXE.group.io.vessamoor.desktop",
                               "\xC3\xA9t\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x93\x81",
                               "\xEF\xBF\xBF",
                               "\xF4\x8F\xBF\xBF",
                               std::string("a\0b", 3)};
  for (const auto& text : cases) {
    EXPECT_EQ(decode(text), std::string_view(text)) << text;
  }
}

TEST(GroupIdentifier, BytesThatAreNotUtf8GiveNone) {
  const std::string cases[] = {
      std::string(254, 'g') + "\xC3",  // a 255-byte cut inside a two-byte character
      "\xE2\x82",                      // a three-byte character cut short
      "\x80",                          // a continuation byte without a lead
      "\xC0\xAF",                      // an overlong "/"
      "\xE0\x80\xAF",                  // an overlong "/" in three bytes
      "\xED\xA0\x80",                  // a surrogate
      "\xF4\x90\x80\x80",              // above U+10FFFF
      "\xFF",
      "a\xC3(",
  };
  for (const auto& bytes : cases) EXPECT_EQ(decode(bytes), std::nullopt) << bytes;
}

}  // namespace
