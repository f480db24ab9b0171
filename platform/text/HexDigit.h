#pragma once

// Hexadecimal digits in text, as escapes write them (%2F, \u00E9).

namespace platform {

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when it is none. Pure.
[[nodiscard]] constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform
