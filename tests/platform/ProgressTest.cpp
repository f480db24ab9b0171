/*
 * Checks a progress object whose copies share one state. Its fraction is completed units divided
 * by total units, and a parent adds each child's share of the units the parent gave it. Cancelling
 * marks the progress and runs its handler once, and it reaches children, including ones added
 * later. The last test cancels from four threads at once to check that the handler still runs
 * exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "platform/progress/Progress.h"

namespace {

using platform::Progress;

TEST(Progress, CountsAndFraction) {
  Progress p(4);
  EXPECT_EQ(p.totalUnitCount(), 4);
  EXPECT_EQ(p.completedUnitCount(), 0);
  EXPECT_DOUBLE_EQ(p.fractionCompleted(), 0.0);
  p.setCompletedUnitCount(1);
  // With 1 of 4 units done, the fraction is 1 / 4 = 0.25.
  EXPECT_DOUBLE_EQ(p.fractionCompleted(), 0.25);
  EXPECT_FALSE(p.isFinished());
  p.setCompletedUnitCount(4);
  EXPECT_TRUE(p.isFinished());
  // No units: never a fraction, never finished.
  Progress empty;
  EXPECT_DOUBLE_EQ(empty.fractionCompleted(), 0.0);
  EXPECT_FALSE(empty.isFinished());
  // Copies are the same progress.
  Progress copy = p;
  copy.setCompletedUnitCount(2);
  // Setting the count on `copy` changes `p` too, because copies share state.
  EXPECT_EQ(p.completedUnitCount(), 2);
  EXPECT_TRUE(copy == p);
  EXPECT_FALSE(copy == empty);
}

TEST(Progress, ParentFollowsItsChildren) {
  Progress parent(100);
  Progress download(1000);
  parent.addChild(download, 100);
  download.setCompletedUnitCount(250);
  // The child is 250 / 1000 done and holds 100 of the parent's units, so the parent counts 0.25 ×
  // 100 = 25.
  EXPECT_EQ(parent.completedUnitCount(), 25);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.25);
  download.setCompletedUnitCount(1000);
  EXPECT_EQ(parent.completedUnitCount(), 100);
  EXPECT_TRUE(parent.isFinished());

  // Two children sharing the units, and the parent's own units on top.
  Progress whole(10);
  Progress a(2), b(4);
  whole.addChild(a, 4);
  whole.addChild(b, 4);
  whole.setCompletedUnitCount(2);
  a.setCompletedUnitCount(2);
  b.setCompletedUnitCount(1);
  // The parent's own 2 units, plus `a` fully done for its 4 units, plus `b` at 1 / 4 of its 4
  // units (1 unit), gives 7.
  EXPECT_EQ(whole.completedUnitCount(), 2 + 4 + 1);
}

TEST(Progress, CancellationHandlerRunsOnceEvenWhenSetLate) {
  Progress p(1);
  int runs = 0;
  p.setCancellationHandler([&] { ++runs; });
  EXPECT_FALSE(p.isCancelled());
  p.cancel();
  p.cancel();
  EXPECT_TRUE(p.isCancelled());
  EXPECT_EQ(runs, 1);

  int late = 0;
  // A handler set after cancellation runs at once, and a later cancel does not run it again.
  p.setCancellationHandler([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
  p.cancel();
  EXPECT_EQ(late, 1);
}

TEST(Progress, CancelReachesChildrenIncludingLateOnes) {
  Progress parent(2);
  Progress child(1);
  bool childHandlerRan = false;
  child.setCancellationHandler([&] { childHandlerRan = true; });
  parent.addChild(child, 1);
  parent.cancel();
  EXPECT_TRUE(child.isCancelled());
  EXPECT_TRUE(childHandlerRan);
  Progress late(1);
  // A child added to a cancelled parent is cancelled when it is added.
  parent.addChild(late, 1);
  EXPECT_TRUE(late.isCancelled());
  // A handler may read its own progress without deadlock.
  Progress self(1);
  bool sawCancelled = false;
  // The handler reads its own progress while `cancel` is still under way.
  self.setCancellationHandler([&] { sawCancelled = self.isCancelled(); });
  self.cancel();
  EXPECT_TRUE(sawCancelled);
}

TEST(Progress, ConcurrentCancelRunsHandlerExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Progress p(1);
    std::atomic<int> runs{0};
    p.setCancellationHandler([&] { ++runs; });
    // The barrier makes all four threads start cancelling together, and 50 rounds give a race more
    // chances to show a second handler run.
    std::barrier start(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        p.cancel();
        p.setCompletedUnitCount(1);
        (void)p.fractionCompleted();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
