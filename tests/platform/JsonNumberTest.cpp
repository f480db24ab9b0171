/*
 * Checks platform::isJsonNumber against a table of tokens. Each token must be accepted exactly
 * when the whole of it is a number of the JSON grammar, with nothing before or after it.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "platform/json/JsonNumber.h"

namespace {

// The rejected tokens cover leading zeros, a plus sign or a bare minus, a point or exponent with
// no digits after it, and spellings that JSON does not allow.
TEST(JsonNumber, TakesTheGrammarsNumbersWholeAndNothingElse) {
  const struct {
    std::string_view token;
    bool number;
  } cases[] = {
      {"0", true},
      {"-0", true},
      {"7", true},
      {"1234567890123456789012345678901234567890", true},  // range is not the grammar's question
      {"-12.50", true},
      {"0.0", true},
      {"1e5", true},
      {"1E+05", true},
      {"-0.5e-3", true},
      {"", false},
      {"-", false},
      {"+1", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {".5", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"1e5.0", false},
      {"1.2.3", false},
      {"--1", false},
      {"0x1F", false},
      {" 1", false},
      {"1 ", false},
      {"1,", false},
      {"Infinity", false},
      {"NaN", false},
      {"\xd9\xa1", false},  // a digit of another script
  };
  for (const auto& c : cases) {
    // Quoting the token in the failure message makes leading and trailing spaces visible.
    EXPECT_EQ(platform::isJsonNumber(c.token), c.number) << '"' << c.token << '"';
  }
}

}  // namespace
