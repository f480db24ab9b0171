#pragma once

// A big listing's new state, worked out on a thread of its own while the caller goes on with
// the rest of its change set.

#include <cstddef>
#include <functional>

#include "macos/VessamoorProvider/internal/EnumerationState.h"

namespace vessamoor {

// From this many listed items on, a change set's new state is worked out on a thread of its own
// while its deletions are found. bench_enumeration's "enumerateChanges of N items", with and
// without the thread in one run (three runs), shows where the thread earns at least 10 %:
// 1.12x to 1.17x at 1,000,000 items and 1.10x to 1.18x at 300,000, but 1.07x at 200,000 and
// 0.98x to 1.07x at 100,000, where it would cost a thread for too little.
inline constexpr std::size_t kItemsEncodedAside = 300000;

// Calls `encode` and `meanwhile` and returns what `encode` returns. For `itemCount` of at least
// kItemsEncodedAside, `encode` runs on a new thread while `meanwhile` runs on the calling
// thread; below that, or when no thread can be had, `meanwhile` and then `encode` run on the
// calling thread. Either way both have ended when this returns or throws. What `encode` throws
// is thrown here, after `meanwhile` has run; what `meanwhile` throws is thrown once `encode` has
// ended. The two may share data that neither changes.
[[nodiscard]] EncodedEnumerationState encodeAside(
    std::size_t itemCount, const std::function<EncodedEnumerationState()>& encode,
    const std::function<void()>& meanwhile);

}  // namespace vessamoor
