#pragma once

// Making the system channel's output lines ahead of the writer, when they take long to make.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::fileprovider {

// Helper threads that make lines while they wait to be written, so that the writer's thread
// finds them made.
//
// For speed: with many listings in flight (a thousand items take a millisecond or two to
// encode), one thread making every line bounds the channel. bench_extension_load's "mixed calls
// with 64 in flight: throughput", three helpers against none in one run: 1,420 against 490
// calls/s (and 1,530 against 610); its goal, four times the rate of one call at a time, holds
// only with them.
//
// Handing a line over costs a wake-up or two, which a short answer (a lookup: a few
// microseconds to make) does not repay. So a line is handed over only while the lines made of
// late took long on average (`handOverAbove`); otherwise the writer makes it at its turn.
// bench_extension_program's "program item calls rate", so against handing every line over:
// 54,000 against 31,000 calls/s; the mixed load above gains nothing from handing more over.
//
// Threading: any member may be called from any thread at once; `take` once per line, by the
// writer. Destruction lets each helper finish the line it is making, then joins them.
class LineMakers {
 public:
  using Maker = std::function<std::string()>;
  // What a line's cost is measured with; tests pass one that moves only when they say.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::microseconds kHandOverAbove{100};

  // A line to be made, shared by the writer's queue and the helpers.
  class Line {
   public:
    explicit Line(Maker maker) : maker_(std::move(maker)) {}

   private:
    friend class LineMakers;
    enum class State { waiting, making, done };
    Maker maker_;  // called once, without blocking; it and what it holds go once the line is made
    State state_ = State::waiting;  // guarded by the helpers' lock
    std::string text_;
  };

  explicit LineMakers(std::size_t helpers, std::chrono::microseconds handOverAbove = kHandOverAbove,
                      Clock clock = std::chrono::steady_clock::now);
  ~LineMakers();
  LineMakers(const LineMakers&) = delete;
  LineMakers& operator=(const LineMakers&) = delete;

  // `line` was queued: while lines take long, a free helper begins it now.
  void queued(const std::shared_ptr<Line>& line);
  // The writer's turn for `line`: made here unless a helper has begun it (then waited for).
  // Moves the text out.
  std::string take(Line& line);

 private:
  // Makes `line`, whose state this thread has set to making, with the lock not held.
  void make(Line& line);
  void help();

  const std::chrono::microseconds handOverAbove_;
  const Clock clock_;
  // A running average of the time lines take to make (each new one weighs an eighth).
  std::atomic<std::chrono::nanoseconds::rep> recentCost_{0};

  std::mutex mutex_;
  std::condition_variable queued_;            // a line to make, or stopping
  std::condition_variable made_;              // a line is made
  std::deque<std::shared_ptr<Line>> toMake_;  // oldest first; lines the writer began stay here
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they start once everything above exists
};

}  // namespace platform::fileprovider
