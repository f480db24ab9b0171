#pragma once

#include <string>

namespace platform {

// A new random UUID in canonical upper-case text: 36 characters, hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 separated by hyphens. Thread-safe.
std::string newUuidString();

}  // namespace platform
