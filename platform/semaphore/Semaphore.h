#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A counting semaphore, as the platform's dispatch semaphore: `signal` adds one and wakes a
// waiter, `wait` blocks, without a time limit, until the count is above zero and takes one.
// A `signal` happens-before the `wait` that it releases, so what a completion handler wrote
// before signalling is visible to the thread that waited. The waiter may destroy the semaphore as
// soon as its `wait` returns, even while the signalling thread is still leaving `signal`.
// Thread-safe; not copyable.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t initialValue = 0) : count_(initialValue) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::int64_t count_;
};

}  // namespace platform
