#pragma once

// The threads on which the system channel makes its calls into an extension.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fileprovider {

// Runs tasks on a set of threads that grows on demand, as the system calls an extension "from
// threads of its choosing, several at once": a task starts on an idle thread, or on a new one
// while fewer than `maxThreads` exist, so a task that blocks (a large copy, a slow read) holds
// only its own thread and the tasks behind it start elsewhere. Tasks start in the order they
// were posted; they may finish in any order. Threads, once made, stay until destruction.
//
// Back-pressure: `post` waits while `maxQueued` tasks are waiting for a thread.
//
// Threading: `post` may be called from any thread, but not from a task when the queue may be
// full. Destruction runs every task already posted, then joins the threads; it must not happen
// on one of them.
class CallWorkers {
 public:
  CallWorkers(std::size_t maxThreads, std::size_t maxQueued);
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable available_;  // a task was posted, or stopping
  std::condition_variable space_;      // a task was taken from the queue
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::fileprovider
