#include "platform/fileprovider/CallWorkers.h"

#include <cassert>

namespace platform::fileprovider {

CallWorkers::CallWorkers(std::size_t maxThreads, std::size_t maxQueued)
    : maxThreads_(maxThreads), maxQueued_(maxQueued) {
  assert(maxThreads > 0 && maxQueued > 0);
}

CallWorkers::~CallWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  available_.notify_all();
  for (auto& thread : threads_) {
    assert(thread.get_id() != std::this_thread::get_id());
    thread.join();
  }
}

void CallWorkers::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return tasks_.size() < maxQueued_; });
  tasks_.push_back(std::move(task));
  // Every waiting task beyond the idle threads gets a thread of its own, up to the bound.
  if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { work(); });
  }
  available_.notify_one();
}

void CallWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      available_.wait(lock);
      --idle_;
    }
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    space_.notify_one();
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    lock.lock();
  }
}

}  // namespace platform::fileprovider
