#pragma once

// JSON's grammar of a number, for readers that look at a number's token themselves.

#include <string_view>

namespace platform {

// True when `token`, whole, is a number as JSON's grammar writes it:
// -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?  No white space, no sign but a leading
// minus; whether the value fits any type is not asked. Pure.
[[nodiscard]] bool isJsonNumber(std::string_view token);

}  // namespace platform
