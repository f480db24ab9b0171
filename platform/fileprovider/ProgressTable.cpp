/*
 * A slot hands over one progress: set stores it once and wakes every waiter, and wait blocks until
 * it is there. The table maps ids to slots and keeps the slots of only the last keptFinished_
 * finished ids.
 */
#include "platform/fileprovider/ProgressTable.h"

#include <cassert>

namespace platform::fileprovider {

void ProgressSlot::set(Progress progress) {
  {
    std::lock_guard lock(mutex_);
    assert(!progress_);
    progress_ = std::move(progress);
  }
  arrived_.notify_all();
}

Progress ProgressSlot::wait() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return progress_.has_value(); });
  // Returns a copy, so the slot keeps its value for later waiters.
  return *progress_;
}

std::shared_ptr<ProgressSlot> ProgressTable::add(std::int64_t id) {
  auto slot = std::make_shared<ProgressSlot>();
  std::lock_guard lock(mutex_);
  // Adding an id that is already present replaces its slot; anyone still holding the old one keeps
  // it alive.
  slots_[id] = slot;
  return slot;
}

std::shared_ptr<ProgressSlot> ProgressTable::find(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id);
  return found == slots_.end() ? nullptr : found->second;
}

void ProgressTable::finish(std::int64_t id) {
  std::lock_guard lock(mutex_);
  finished_.push_back(id);
  // With keptFinished_ 2, finishing 1, 2 and 3 erases slot 1.
  if (finished_.size() > keptFinished_) {
    slots_.erase(finished_.front());
    finished_.pop_front();
  }
}

std::size_t ProgressTable::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace platform::fileprovider
