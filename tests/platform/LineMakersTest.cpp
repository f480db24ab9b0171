// The helpers that make the system channel's output lines ahead of the writer: which thread
// makes which line, and when a line is handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/systemchannel/internal/LineMakers.h"

namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using Line = fp::LineMakers::Line;

// The lines of one test: each maker notes its thread and the thread on which what it held went,
// and may wait at the gate until `meetAt` makers run at once or the gate opens (30 s at most).
// Their clock moves only by the work that makers declare, so that a line's cost is exact.
class Lines {
 public:
  fp::LineMakers::Clock clock() {
    return [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(now_.load()));
    };
  }

  std::shared_ptr<Line> line(int meetAt = 0, std::chrono::milliseconds work = 0ms) {
    std::size_t i = 0;
    {
      std::lock_guard lock(mutex_);  // helpers may be making earlier lines
      i = madeOn_.size();
      madeOn_.emplace_back();
      releasedOn_.emplace_back();
    }
    return std::make_shared<Line>([this, i, meetAt, work, held = std::make_shared<Held>(*this, i)] {
      now_ += std::chrono::steady_clock::duration(work).count();  // the work of a long line
      std::unique_lock lock(mutex_);
      madeOn_[i] = std::this_thread::get_id();
      ++made_;
      mostAtOnce_ = std::max(mostAtOnce_, ++running_);
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [&] { return open_ || mostAtOnce_ >= meetAt; });
      --running_;
      return "line " + std::to_string(i);
    });
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitUntilMade(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return made_ >= count; });
  }
  std::thread::id madeOn(std::size_t i) {
    std::lock_guard lock(mutex_);
    return madeOn_[i];
  }
  std::thread::id releasedOn(std::size_t i) {
    std::lock_guard lock(mutex_);
    return releasedOn_[i];
  }
  int mostAtOnce() {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }

 private:
  struct Held {
    Held(Lines& l, std::size_t i) : lines(l), index(i) {}
    ~Held() {
      std::lock_guard lock(lines.mutex_);
      lines.releasedOn_[index] = std::this_thread::get_id();
    }
    Lines& lines;
    std::size_t index;
  };

  std::atomic<std::chrono::steady_clock::rep> now_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> madeOn_, releasedOn_;
  int made_ = 0, running_ = 0, mostAtOnce_ = 0;
  bool open_ = false;
};

// Quick lines, or no helpers: every line is made by the writer at its turn.
TEST(LineMakers, QuickLinesAreMadeByTheWriterAtItsTurn) {
  struct Case {
    std::size_t helpers;
    std::chrono::microseconds handOverAbove;
  };
  for (const auto& c : {Case{3, 1h}, Case{0, 0us}}) {
    Lines lines;
    fp::LineMakers makers(c.helpers, c.handOverAbove);
    std::vector<std::shared_ptr<Line>> queued;
    for (int n = 0; n < 20; ++n) {
      queued.push_back(lines.line());
      makers.queued(queued.back());
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(makers.take(*queued[i]), "line " + std::to_string(i));
      EXPECT_EQ(lines.madeOn(i), std::this_thread::get_id()) << c.helpers << " " << i;
      EXPECT_EQ(lines.releasedOn(i), std::this_thread::get_id()) << c.helpers << " " << i;
    }
  }
}

// While lines take long, the helpers make them as soon as they are queued, all at once (the
// makers meet three at a time, or wait out the time-out and the test fails), and what each
// maker held goes on the thread that made its line.
TEST(LineMakers, LongLinesAreMadeByTheHelpersAsSoonAsQueued) {
  Lines lines;
  fp::LineMakers makers(3, 0us);
  std::vector<std::shared_ptr<Line>> queued;
  for (int n = 0; n < 6; ++n) {
    queued.push_back(lines.line(3));
    makers.queued(queued.back());
  }
  ASSERT_TRUE(lines.waitUntilMade(6));
  EXPECT_EQ(lines.mostAtOnce(), 3);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(makers.take(*queued[i]), "line " + std::to_string(i));
    EXPECT_NE(lines.madeOn(i), std::this_thread::get_id());
    EXPECT_EQ(lines.releasedOn(i), lines.madeOn(i));
    threads.insert(lines.madeOn(i));
  }
  EXPECT_EQ(threads.size(), 3u);
}

// A line that no helper has begun is made by the writer at its turn, even while every helper is
// busy; one that a helper is making is waited for.
TEST(LineMakers, TheWriterMakesALineNoHelperHasBegunAndWaitsForOneBegun) {
  Lines lines;
  fp::LineMakers makers(3, 0us);
  std::vector<std::shared_ptr<Line>> busy;
  for (int n = 0; n < 3; ++n) {
    busy.push_back(lines.line(4));  // held until the gate opens
    makers.queued(busy.back());
  }
  ASSERT_TRUE(lines.waitUntilMade(3));
  auto fourth = lines.line();
  makers.queued(fourth);
  EXPECT_EQ(makers.take(*fourth), "line 3");
  EXPECT_EQ(lines.madeOn(3), std::this_thread::get_id());
  std::thread opener([&] { lines.open(); });
  for (std::size_t i = 0; i < busy.size(); ++i) {
    EXPECT_EQ(makers.take(*busy[i]), "line " + std::to_string(i));
  }
  opener.join();
}

// The decision follows what lines have cost of late: after a line that took long, the next is
// handed over; after many quick ones, the writer makes them again.
TEST(LineMakers, LinesAreHandedOverWhileRecentLinesTookLong) {
  Lines lines;
  fp::LineMakers makers(1, 1ms, lines.clock());
  auto slow = lines.line(0, 20ms);  // an eighth of it is well above the bound
  makers.queued(slow);
  EXPECT_EQ(makers.take(*slow), "line 0");
  auto handed = lines.line();
  makers.queued(handed);
  ASSERT_TRUE(lines.waitUntilMade(2));  // without the writer's turn
  EXPECT_NE(lines.madeOn(1), std::this_thread::get_id());
  EXPECT_EQ(makers.take(*handed), "line 1");
  for (std::size_t i = 2; i < 40; ++i) {
    auto quick = lines.line();
    EXPECT_EQ(makers.take(*quick), "line " + std::to_string(i));
  }
  auto kept = lines.line();
  makers.queued(kept);
  EXPECT_EQ(makers.take(*kept), "line 40");
  EXPECT_EQ(lines.madeOn(40), std::this_thread::get_id());
}

}  // namespace
