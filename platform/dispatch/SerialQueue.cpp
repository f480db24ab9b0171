#include "platform/dispatch/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <future>
#include <utility>

#include "platform/log/Logger.h"

namespace platform {

struct DispatchWorkItem::State {
  std::mutex mutex;
  std::function<void()> work;
  bool cancelled = false;
};

DispatchWorkItem::DispatchWorkItem(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
}

void DispatchWorkItem::cancel() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    dropped = std::move(state_->work);
  }
  // `dropped` is destroyed outside the lock: its captures may do anything on destruction.
}

bool DispatchWorkItem::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void DispatchWorkItem::perform() {
  std::function<void()> work;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    work = std::move(state_->work);
  }
  if (work) work();
}

namespace {

thread_local const SerialQueue* currentQueue = nullptr;

// Runs one task; an exception that leaves it ends the task alone (see the header).
void runTask(const std::string& label, OnceFunction<void()> task) noexcept {
  try {
    std::move(task)();
  } catch (const std::exception& failure) {
    try {
      Logger(label, "SerialQueue")
          .error(std::string("a task threw and was abandoned: ") + failure.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Logger(label, "SerialQueue").error("a task threw and was abandoned");
    } catch (...) {
    }
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  assert(!isCurrent());
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(OnceFunction<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Items that fell due before this task was queued go ahead of it.
    if (!timers_.empty()) promoteDueTimers(Clock::now());
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::asyncAfter(Clock::duration delay, DispatchWorkItem item) {
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  {
    std::lock_guard lock(mutex_);
    if (timers_.size() >= sweepAt_) {
      // Many time-outs are cancelled long before they are due; keep the heap to the live ones.
      std::erase_if(timers_, [](const Timer& timer) { return timer.item.isCancelled(); });
      std::make_heap(timers_.begin(), timers_.end(), LaterFirst());
      sweepAt_ = std::max(kFirstSweep, 2 * timers_.size());
    }
    timers_.push_back(Timer{Clock::now() + delay, nextSequence_++, std::move(item)});
    std::push_heap(timers_.begin(), timers_.end(), LaterFirst());
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  assert(!isCurrent());
  std::promise<void> done;
  async([&] {
    try {
      task();
    } catch (...) {
      done.set_exception(std::current_exception());
      return;
    }
    done.set_value();
  });
  done.get_future().get();
}

bool SerialQueue::isCurrent() const {
  return currentQueue == this;
}

std::string SerialQueue::currentLabel() {
  return currentQueue != nullptr ? currentQueue->label_ : std::string();
}

void SerialQueue::promoteDueTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), LaterFirst());
    DispatchWorkItem item = std::move(timers_.back().item);
    timers_.pop_back();
    if (item.isCancelled()) continue;
    ready_.push_back([item]() mutable { item.perform(); });
  }
}

void SerialQueue::run() {
  currentQueue = this;
  // The kernel keeps at most 15 characters of a thread name; the tail of a label is the telling
  // part ("…backend-connection").
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());

  std::unique_lock lock(mutex_);
  for (;;) {
    if (!timers_.empty()) promoteDueTimers(Clock::now());
    if (!ready_.empty()) {
      OnceFunction<void()> task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      runTask(label_, std::move(task));  // its captures are released there, outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: the heap may move while the wait has released the lock.
      const Clock::time_point due = timers_.front().due;
      wake_.wait_until(lock, due);
    }
  }
  // Delayed items that are not due yet are dropped with their captures, outside the lock.
  auto pending = std::move(timers_);
  lock.unlock();
}

}  // namespace platform
