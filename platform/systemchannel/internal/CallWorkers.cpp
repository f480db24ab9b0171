#include "platform/systemchannel/internal/CallWorkers.h"

#include <pthread.h>

#include <cassert>

namespace platform::fileprovider {

CallWorkers::CallWorkers(std::size_t maxThreads, std::size_t maxQueued,
                         std::chrono::milliseconds stallTime)
    : maxThreads_(maxThreads), maxQueued_(maxQueued), stallTime_(stallTime) {
  assert(maxThreads > 0 && maxQueued > 0);
}

CallWorkers::~CallWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  available_.notify_all();
  queued_.notify_all();
  for (auto& thread : threads_) {
    assert(thread.get_id() != std::this_thread::get_id());
    thread.join();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void CallWorkers::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
  space_.wait(lock, [&] { return tasks_.size() < maxQueued_; });
  const bool wasEmpty = tasks_.empty();
  tasks_.push_back(std::move(task));
  if (wasEmpty) queued_.notify_one();
  standBy(false);
}

void CallWorkers::standBy(bool force) {
  const std::size_t awake = threads_.size() - idle_;
  const bool oneFree = awake > running_ || onTheirWay_ > 0;
  if (oneFree && !force) return;
  if (idle_ > onTheirWay_) {
    ++onTheirWay_;
    available_.notify_one();
  } else if (threads_.size() < maxThreads_) {
    ++onTheirWay_;
    threads_.emplace_back([this] { work(); });
  }
}

void CallWorkers::work() {
  // Named, so that what looks at the process can tell its call threads from the others.
  pthread_setname_np(pthread_self(), "call-worker");
  std::unique_lock lock(mutex_);
  --onTheirWay_;  // made by standBy: it has arrived
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      available_.wait(lock);
      --idle_;
      // Woken by standBy (or by chance, which at worst makes a later wake one too many).
      if (onTheirWay_ > 0) --onTheirWay_;
    }
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++taken_;
    ++running_;
    lock.unlock();
    space_.notify_one();
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    lock.lock();
    --running_;
  }
}

void CallWorkers::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      queued_.wait(lock);
      continue;
    }
    const auto takenBefore = taken_;
    const auto deadline = std::chrono::steady_clock::now() + stallTime_;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      queued_.wait_until(lock, deadline);
    }
    // Tasks waited all that time and none was taken: the threads are held up; add one.
    if (!stopping_ && !tasks_.empty() && taken_ == takenBefore) standBy(true);
  }
}

}  // namespace platform::fileprovider
