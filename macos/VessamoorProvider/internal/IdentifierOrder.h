#pragma once

// The order in which a listing's identifiers enter its sync anchor.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vessamoor {

// The positions of `identifiers`, ascending in identifier order: each identifier brought to
// Unicode Normalization Form C (canonical, not compatibility), then compared code point by code
// point; a proper prefix sorts first. There is no locale and no case folding, so "B" sorts
// before "a". Identifiers whose normalized forms are equal keep their order in `identifiers`
// (the sort is stable). A text that is not valid UTF-8 has no normal form and is ordered by its
// own bytes. Never fails; pure; any thread.
[[nodiscard]] std::vector<std::size_t> identifierOrder(
    std::span<const std::string_view> identifiers);

}  // namespace vessamoor
