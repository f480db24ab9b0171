#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// A body of `size` bytes that differ from one position to the next.
inline std::string patternedBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return body;
}

}  // namespace testsupport
