#include "platform/semaphore/Semaphore.h"

namespace platform {

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

}  // namespace platform
