#pragma once

// The one probe for callbacks that must run exactly once, in their place.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/progress/Progress.h"

namespace testsupport {

using namespace std::chrono_literals;

// Where a probed callback must run.
class RunsOn {
 public:
  // On the serial queue labelled `label`.
  static RunsOn queue(std::string label) { return RunsOn(Kind::queue, std::move(label)); }
  // On the thread that made the probe, before the probe hears that the call returned.
  static RunsOn callingThread() { return RunsOn(Kind::callingThread, {}); }
  // Anywhere: only the number of runs is checked.
  static RunsOn anywhere() { return RunsOn(Kind::anywhere, {}); }

  // Whether a run on the current thread is in place; `caller` made the probe, `returned` tells
  // whether the call had returned.
  bool holdsHere(std::thread::id caller, bool returned) const {
    switch (kind_) {
      case Kind::queue:
        return platform::SerialQueue::currentLabel() == label_;
      case Kind::callingThread:
        return std::this_thread::get_id() == caller && !returned;
      case Kind::anywhere:
        break;
    }
    return true;
  }
  // The fault of a run out of place.
  std::string misplaced() const {
    return kind_ == Kind::queue ? "completed off the queue " + label_
                                : "did not complete on the calling thread before returning";
  }

 private:
  enum class Kind { queue, callingThread, anywhere };
  RunsOn(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

  Kind kind_;
  std::string label_;
};

// Hands out the callback of one call and records what it received, how often it ran, and where
// and when it first ran. The handler shares the record, so that a run that comes after the
// probe is gone (a failed test's call still under way) harms nothing. Thread-safe.
template <class... Args>
class CallbackProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CallbackProbe(std::string name = "the callback", RunsOn where = RunsOn::anywhere())
      : record_(std::make_shared<Record>(std::move(name), std::move(where))) {}
  CallbackProbe(const CallbackProbe&) = delete;
  CallbackProbe& operator=(const CallbackProbe&) = delete;

  std::function<void(Args...)> handler() const {
    return [record = record_](Args... args) { record->run(std::move(args)...); };
  }

  // The call that took the handler has returned; from now on a run on the calling thread is out
  // of place. `progress`, when given, is read as the handler starts (what the system sees when
  // the answer arrives).
  void returned(std::optional<platform::Progress> progress = std::nullopt) {
    std::lock_guard lock(record_->mutex);
    record_->returned = true;
    record_->watched = std::move(progress);
  }

  // Whether the handler ran within `timeout`.
  bool wait(std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, timeout, [&] { return record_->runs > 0; });
  }
  int runs() const { return read(&Record::runs); }

  // What the first run received; default values before any run.
  std::tuple<Args...> outcome() const { return read(&Record::outcome); }
  template <std::size_t I>
  auto argument() const {
    return std::get<I>(outcome());
  }
  // The thread of the first run, and the label of its serial queue ("" off any queue).
  std::thread::id thread() const { return read(&Record::thread); }
  std::string queueLabel() const { return read(&Record::queueLabel); }
  Clock::time_point at() const { return read(&Record::at); }
  // The place of the first run among the first runs of every probe of the process; 0 before it.
  std::uint64_t sequence() const { return read(&Record::sequence); }
  // The watched progress's completed units when the handler started.
  std::optional<std::int64_t> completedUnitsAtRun() const {
    return read(&Record::completedUnitsAtRun);
  }

  // A text for every broken promise: not exactly one run, or one out of place.
  std::vector<std::string> faults() const {
    std::lock_guard lock(record_->mutex);
    std::vector<std::string> faults;
    const std::string& name = record_->name;
    if (record_->runs != 1) {
      faults.push_back(name + " completed " + std::to_string(record_->runs) + " times");
    }
    if (record_->misplaced) faults.push_back(name + " " + record_->where.misplaced());
    return faults;
  }

 private:
  struct Record {
    Record(std::string n, RunsOn w) : name(std::move(n)), where(std::move(w)) {}

    void run(Args... args) {
      static std::atomic<std::uint64_t> firstRuns{0};
      std::lock_guard lock(mutex);
      misplaced = misplaced || !where.holdsHere(caller, returned);
      if (++runs == 1) {
        outcome = std::tuple<Args...>(std::move(args)...);
        thread = std::this_thread::get_id();
        queueLabel = platform::SerialQueue::currentLabel();
        at = Clock::now();
        sequence = ++firstRuns;
        if (watched) completedUnitsAtRun = watched->completedUnitCount();
      }
      changed.notify_all();
    }

    const std::string name;
    const RunsOn where;
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool returned = false;
    bool misplaced = false;
    std::optional<platform::Progress> watched;
    std::tuple<Args...> outcome;
    std::thread::id thread;
    std::string queueLabel;
    Clock::time_point at;
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> completedUnitsAtRun;
  };

  template <class T>
  T read(T Record::*member) const {
    std::lock_guard lock(record_->mutex);
    return (*record_).*member;
  }

  std::shared_ptr<Record> record_;
};

}  // namespace testsupport
