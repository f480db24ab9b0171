#include "platform/systemchannel/internal/ProgressTable.h"

#include <cassert>
#include <vector>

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
  return *progress_;
}

std::shared_ptr<ProgressSlot> ProgressTable::add(std::int64_t id) {
  auto slot = std::make_shared<ProgressSlot>();
  std::vector<std::shared_ptr<ProgressSlot>> forgotten;  // released after the lock
  std::lock_guard lock(mutex_);
  slots_[id] = slot;
  forgetBeyondKept(forgotten);
  return slot;
}

void ProgressTable::forgetBeyondKept(std::vector<std::shared_ptr<ProgressSlot>>& forgotten) {
  while (finished_.size() > keptFinished_) {
    auto oldest = slots_.find(finished_.front());
    forgotten.push_back(std::move(oldest->second));
    slots_.erase(oldest);
    finished_.pop_front();
  }
}

std::shared_ptr<ProgressSlot> ProgressTable::find(std::int64_t id) {
  std::vector<std::shared_ptr<ProgressSlot>> forgotten;  // released after the lock
  std::lock_guard lock(mutex_);
  forgetBeyondKept(forgotten);
  auto found = slots_.find(id);
  return found == slots_.end() ? nullptr : found->second;
}

void ProgressTable::finish(std::int64_t id) {
  // Only noted here: calls finish on the extension's busiest queues, so the forgetting (and the
  // release of the progress objects) waits for the next `add` or `find`, on the reading thread.
  std::lock_guard lock(mutex_);
  finished_.push_back(id);
}

}  // namespace platform::fileprovider
