#include "platform/semaphore/Semaphore.h"

namespace platform {

void Semaphore::signal() {
  // Notifying under the lock: the waiter cannot return, and perhaps destroy the semaphore,
  // before this call is done with it.
  std::lock_guard lock(mutex_);
  ++count_;
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

}  // namespace platform
