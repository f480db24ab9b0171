#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace grouplocator {

// The group identifier held by the first `count` bytes of `bytes`, decoded as UTF-8, or none when
// those bytes are not valid UTF-8 (for instance a long identifier cut inside a character by a
// runtime that cuts by bytes). The view borrows `bytes`. Pure; safe from any thread.
std::optional<std::string_view> decodeGroupIdentifier(const char* bytes, std::size_t count);

}  // namespace grouplocator
