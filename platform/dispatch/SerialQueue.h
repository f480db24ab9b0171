#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/functional/OnceFunction.h"

namespace platform {

// A unit of work that can be cancelled before it runs. Copies share one state: cancelling any
// copy cancels them all. Once `cancel()` has returned, the work never starts (work already
// running goes on); cancelling twice, or after the run, is a no-op. Cancelling drops the
// function, so whatever it holds is released at once. Thread-safe.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(std::function<void()> work);

  void cancel();
  bool isCancelled() const;

  // Runs the work unless it was cancelled; the function is released after the run.
  void perform();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A serial queue with one worker thread of its own.
//
// - Tasks run one at a time, in the order they were queued, each seeing every memory write of
//   the tasks before it (and of the code that queued it, up to the `async` call).
// - A delayed item joins the end of the queue once it is due: it runs behind everything queued
//   before that moment, so it may run later than due but never earlier.
// - A cancelled work item never runs.
// - On destruction the queue runs every task that is already queued or becomes queued meanwhile
//   (tasks may queue more tasks), drops delayed items that are not yet due, and joins its
//   thread. It must not be destroyed from its own worker.
// - Tasks should not throw. A task that does is abandoned where it threw: the queue catches the
//   exception, logs it at error level (subsystem: the queue's label, category "SerialQueue")
//   and goes on with the next task, so that one failed task takes neither the process nor the
//   later tasks with it. Whatever the task left undone stays undone: a task that owes someone a
//   completion must catch what it can recover from itself. `sync` hands the exception to its
//   caller instead.
class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `task` to run once, after everything queued before it. Callable from any thread, the
  // queue's own worker included.
  void async(OnceFunction<void()> task);

  // Queues `item` once `delay` has passed (a negative delay counts as none).
  void asyncAfter(Clock::duration delay, DispatchWorkItem item);

  // Runs `task` on the queue and waits for it; rethrows what the task threw. Must not be called
  // from this queue's worker.
  void sync(const std::function<void()>& task);

  // Whether the calling thread is this queue's worker.
  bool isCurrent() const;

  // The label of the queue whose worker calls this, or empty on any other thread.
  static std::string currentLabel();

 private:
  struct Timer {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps items that fall due together in the order they were armed
    DispatchWorkItem item;
  };
  struct LaterFirst {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  void run();
  // Moves the delayed items that are due to the end of `ready_`. Caller holds `mutex_`.
  void promoteDueTimers(Clock::time_point now);

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OnceFunction<void()>> ready_;
  std::vector<Timer> timers_;  // a heap, earliest due first
  std::uint64_t nextSequence_ = 0;
  // Cancelled items stay in the heap until due; it is swept of them when it reaches this size.
  std::size_t sweepAt_ = kFirstSweep;
  static constexpr std::size_t kFirstSweep = 1024;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace platform
