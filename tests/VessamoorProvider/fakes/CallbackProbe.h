#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/progress/Progress.h"

namespace testsupport {

using namespace std::chrono_literals;

// Where a callback's completion must run.
enum class RunsOn {
  // On the thread that made the call, before the call returned.
  callingThread,
  // On the transport's connection queue.
  connectionQueue,
};

// Hands out the completion handler of one extension call and records what it received, how often
// it ran and whether it ran where it must. A progress attached with `watch` is read as the
// handler starts, to show what the system sees when the answer arrives. Thread-safe.
//
// The probe must outlive every thread that may still call its handler.
template <class... Args>
class CallbackProbe {
 public:
  explicit CallbackProbe(RunsOn where, std::string name)
      : where_(where), name_(std::move(name)), caller_(std::this_thread::get_id()) {}
  CallbackProbe(const CallbackProbe&) = delete;
  CallbackProbe& operator=(const CallbackProbe&) = delete;

  std::function<void(Args...)> handler() {
    return [this](Args... args) {
      const bool onQueue =
          platform::SerialQueue::currentLabel() == "io.vessamoor.desktop.backend-connection";
      std::lock_guard lock(mutex_);
      ++runs_;
      // A reply may beat the call's return (a refused connection is answered at once).
      const bool inPlace = where_ == RunsOn::connectionQueue
                               ? onQueue
                               : std::this_thread::get_id() == caller_ && !returned_;
      misplaced_ = misplaced_ || !inPlace;
      if (watched_) completedUnitsAtRun_ = watched_->completedUnitCount();
      if (!outcome_) outcome_.emplace(std::move(args)...);
      changed_.notify_all();
    };
  }

  // The call has returned `progress`.
  void returned(const platform::Progress& progress) {
    std::lock_guard lock(mutex_);
    returned_ = true;
    watched_ = progress;
  }

  // Whether the handler ran within `timeout`.
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return runs_ > 0; });
  }
  int runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // What the first run received; call after `wait` succeeded.
  std::tuple<Args...> outcome() const {
    std::lock_guard lock(mutex_);
    return *outcome_;
  }
  // The watched progress's completed units when the handler started.
  std::optional<std::int64_t> completedUnitsAtRun() const {
    std::lock_guard lock(mutex_);
    return completedUnitsAtRun_;
  }

  // A failure text for every broken promise: not exactly one run, or one in the wrong place.
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> faults;
    if (runs_ != 1) faults.push_back(name_ + " completed " + std::to_string(runs_) + " times");
    if (misplaced_) {
      faults.push_back(name_ + (where_ == RunsOn::connectionQueue
                                    ? " completed off the connection queue"
                                    : " did not complete on the calling thread before returning"));
    }
    return faults;
  }

 private:
  const RunsOn where_;
  const std::string name_;
  const std::thread::id caller_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  bool returned_ = false;
  bool misplaced_ = false;
  std::optional<platform::Progress> watched_;
  std::optional<std::int64_t> completedUnitsAtRun_;
  std::optional<std::tuple<Args...>> outcome_;
};

}  // namespace testsupport
