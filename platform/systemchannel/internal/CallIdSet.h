#pragma once

// The ids that the system has used on the channel, so that a repeated one is refused.

#include <cstddef>
#include <cstdint>
#include <map>

namespace platform::fileprovider {

// A set of 64-bit ids kept as disjoint runs of consecutive values, so that ids that mostly come
// in order (1, 2, 3, ...) take a few entries however many there are. Not thread-safe.
class CallIdSet {
 public:
  // Adds `id`; false when it was already in the set.
  bool insert(std::int64_t id);
  // The number of runs held, for tests of compactness.
  std::size_t runCount() const { return runs_.size(); }

 private:
  // First id of a run -> last id of it (inclusive). Runs neither overlap nor touch.
  std::map<std::int64_t, std::int64_t> runs_;
};

}  // namespace platform::fileprovider
