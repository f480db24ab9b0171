#pragma once

// The progress objects of the system channel's calls, for `progress` and `cancel`.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/progress/Progress.h"

namespace platform::fileprovider {

// Where the progress object of one call arrives once the extension has returned it.
class ProgressSlot {
 public:
  // Called once, when the call has returned its progress.
  void set(Progress progress);
  // Waits until the progress has been set and answers it.
  Progress wait();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<Progress> progress_;
};

// The calls whose progress the system may still ask for: every call in flight, and the last
// `keptFinished` calls that have finished (been answered); older finished calls are forgotten
// when the next call is added or looked up, so the table stays small over any number of calls.
// Thread-safe.
class ProgressTable {
 public:
  explicit ProgressTable(std::size_t keptFinished) : keptFinished_(keptFinished) {}

  // Registers call `id` as in flight, its progress to come later through the slot, and forgets
  // the finished calls beyond the last `keptFinished`.
  std::shared_ptr<ProgressSlot> add(std::int64_t id);
  // The slot of call `id`, or null when no such call is known (never was, or forgotten).
  std::shared_ptr<ProgressSlot> find(std::int64_t id);
  // Call `id` has been answered; it is kept among the finished ones. Once per call.
  void finish(std::int64_t id);

 private:
  // With the lock held: moves the slots of the finished calls beyond the last `keptFinished_`
  // out of the table, into `forgotten`.
  void forgetBeyondKept(std::vector<std::shared_ptr<ProgressSlot>>& forgotten);

  const std::size_t keptFinished_;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<ProgressSlot>> slots_;
  std::deque<std::int64_t> finished_;  // oldest first
};

}  // namespace platform::fileprovider
