#pragma once

// The threads on which the system channel makes its calls into an extension.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fileprovider {

// Runs tasks on a set of threads that grows on demand, as the system calls an extension "from
// threads of its choosing, several at once". Tasks start in the order they were queued and may
// finish in any order.
//
// A free thread (awake, between tasks) takes the next task; `post` wakes or makes one when
// none is free, and a thread that finishes a task goes on with the next, so that a stream of
// short calls keeps a few threads busy instead of waking one per call. A task that blocks (a
// large copy, a slow read) holds only its own thread: a watchdog that sees tasks waiting while
// none was taken for `stallTime` wakes or makes another thread, up to `maxThreads`. So a slow
// call delays the calls behind it by about `stallTime` at most, as long as threads are left.
// Threads, once made, stay until destruction; each is named "call-worker".
//
// Back-pressure: posting waits while `maxQueued` tasks are waiting for a thread.
//
// Threading: any member may be called from any thread, but `post` not from a task when the
// queue may be full. Destruction runs every task already posted, then joins the threads; it must
// not happen on one of them.
class CallWorkers {
 public:
  CallWorkers(std::size_t maxThreads, std::size_t maxQueued,
              std::chrono::milliseconds stallTime = std::chrono::milliseconds(10));
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Queues `task`, and makes sure that a thread is free or on its way for it.
  void post(std::function<void()> task);

 private:
  void work();
  void watch();
  // With the lock held: wakes an idle thread or makes one, unless `force` is false and a
  // thread is free or on its way already.
  void standBy(bool force);

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds stallTime_;
  std::mutex mutex_;
  std::condition_variable available_;  // tasks to start, or stopping
  std::condition_variable space_;      // a task was taken from the queue
  std::condition_variable queued_;     // for the watchdog: tasks arrived, or stopping
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;        // threads waiting for a task
  std::size_t running_ = 0;     // threads running a task
  std::size_t onTheirWay_ = 0;  // threads woken or made that have not looked at the queue yet
  std::uint64_t taken_ = 0;     // tasks taken so far, for the watchdog
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread watchdog_;  // made with the first task
};

}  // namespace platform::fileprovider
