/*
 * Scans the token in order: sign, integer part, fraction, then exponent. It accepts only when the
 * scan consumes the whole token.
 */
#include "platform/json/JsonNumber.h"

#include <cstddef>

namespace platform {

bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero takes one digit only, so "012" stops before the 1 and fails the final check.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

}  // namespace platform
