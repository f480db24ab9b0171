#pragma once

// The enumerators that the system channel has handed out, by handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/fileprovider/Enumerator.h"

namespace platform::fileprovider {

// Keeps each enumerator that `enumerator` made until `invalidateEnumerator` names its handle.
// Handles are never reused. Thread-safe.
class EnumeratorTable {
 public:
  // Keeps `enumerator` and answers its new handle (1, 2, ...).
  std::uint64_t add(std::shared_ptr<Enumerator> enumerator);
  // The enumerator of `handle`, or null.
  std::shared_ptr<Enumerator> find(std::uint64_t handle) const;
  // Forgets `handle` and answers its enumerator, or null when there was none.
  std::shared_ptr<Enumerator> remove(std::uint64_t handle);

 private:
  mutable std::mutex mutex_;
  std::uint64_t lastHandle_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Enumerator>> enumerators_;
};

}  // namespace platform::fileprovider
