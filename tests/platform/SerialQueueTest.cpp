#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "tests/support/ScopedLogCapture.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchWorkItem;
using platform::SerialQueue;

// Records the order in which tasks ran, from any thread.
class Trace {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

void drain(SerialQueue& queue) {
  queue.sync([] {});
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
  SerialQueue queue("io.vessamoor.test.queue");
  Trace trace;
  std::atomic<int> offQueue = 0;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      if (!queue.isCurrent() || SerialQueue::currentLabel() != "io.vessamoor.test.queue") {
        ++offQueue;
      }
      trace.add(std::to_string(i));
    });
  }
  drain(queue);
  auto steps = trace.steps();
  ASSERT_EQ(steps.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(offQueue, 0);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(SerialQueue::currentLabel(), "");
}

// A task may own what it captures alone; that goes once the task has run, before the next one.
TEST(SerialQueue, ATaskOwnsItsCapturesAndReleasesThemBeforeTheNextTask) {
  struct Released {
    Trace* trace;
    ~Released() { trace->add("released"); }
  };
  SerialQueue queue("io.vessamoor.test.queue");
  Trace trace;
  queue.async(
      [&trace, owned = std::make_unique<Released>(&trace)] { trace.add(owned ? "ran" : "empty"); });
  queue.async([&trace] { trace.add("next"); });
  drain(queue);
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"ran", "released", "next"}));
}

TEST(SerialQueue, TasksMayQueueMoreTasks) {
  SerialQueue queue("q");
  Trace trace;
  std::promise<void> done;
  queue.async([&] {
    trace.add("a");
    queue.async([&] {
      trace.add("c");
      done.set_value();
    });
    trace.add("b");
  });
  done.get_future().wait();
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SerialQueue, DelayedItemRunsWhenDueBehindWhatWasQueuedBefore) {
  SerialQueue queue("q");
  Trace trace;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto start = SerialQueue::Clock::now();
  SerialQueue::Clock::time_point delayedRanAt;

  queue.async([&, released] {
    released.wait();  // holds the queue while the delayed item falls due
    trace.add("blocker");
  });
  queue.asyncAfter(20ms, DispatchWorkItem([&] {
                     delayedRanAt = SerialQueue::Clock::now();
                     trace.add("delayed");
                   }));
  queue.async([&] { trace.add("queued before due"); });
  std::this_thread::sleep_for(80ms);
  queue.async([&] { trace.add("queued after due"); });
  release.set_value();
  drain(queue);

  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"blocker", "queued before due", "delayed",
                                                     "queued after due"}));
  EXPECT_GE(delayedRanAt - start, 20ms);
}

TEST(SerialQueue, DelayedItemsRunNoEarlierThanDueAndInDueOrder) {
  SerialQueue queue("q");
  Trace trace;
  auto start = SerialQueue::Clock::now();
  std::vector<SerialQueue::Clock::duration> elapsed(3);
  std::promise<void> done;
  queue.asyncAfter(60ms, DispatchWorkItem([&] {
                     elapsed[2] = SerialQueue::Clock::now() - start;
                     trace.add("60");
                     done.set_value();
                   }));
  queue.asyncAfter(30ms, DispatchWorkItem([&] {
                     elapsed[0] = SerialQueue::Clock::now() - start;
                     trace.add("30a");
                   }));
  queue.asyncAfter(30ms, DispatchWorkItem([&] {
                     elapsed[1] = SerialQueue::Clock::now() - start;
                     trace.add("30b");
                   }));
  done.get_future().wait();
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"30a", "30b", "60"}));
  EXPECT_GE(elapsed[0], 30ms);
  EXPECT_GE(elapsed[1], 30ms);
  EXPECT_GE(elapsed[2], 60ms);
}

TEST(SerialQueue, CancelledItemNeverRunsAndReleasesItsCaptures) {
  SerialQueue queue("q");
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<int> runs = 0;

  // Cancelled on the queue itself after it fell due but before its turn came.
  std::promise<void> release;
  auto released = release.get_future().share();
  DispatchWorkItem dueButCancelled([&runs, keep = std::move(captured)] { ++runs; });
  queue.async([released] { released.wait(); });
  queue.asyncAfter(10ms, dueButCancelled);
  queue.async([dueButCancelled]() mutable { dueButCancelled.cancel(); });
  std::this_thread::sleep_for(30ms);
  queue.async([] {});  // the item, due by now, joins the queue behind the cancelling task
  release.set_value();

  // Cancelled from another thread while still waiting for its time.
  DispatchWorkItem later([&runs] { ++runs; });
  queue.asyncAfter(50ms, later);
  later.cancel();
  later.cancel();  // a second cancel is a no-op
  std::this_thread::sleep_for(100ms);
  drain(queue);

  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(dueButCancelled.isCancelled());
  EXPECT_TRUE(watch.expired());
}

// Thousands of armed items, most cancelled at once (as answered calls cancel their time-outs):
// the others still run, each once, and items of equal delay in the order they were armed.
TEST(SerialQueue, ManyCancelledItemsLeaveTheOthersInOrder) {
  SerialQueue queue("q");
  std::vector<int> ran;  // touched only on the queue
  std::vector<int> survivors;
  // The queue is held while the items are armed and cancelled, so that none starts before its
  // cancel (an item already running would go on).
  std::promise<void> armed;
  queue.async([done = armed.get_future().share()] { done.wait(); });
  for (int i = 0; i < 3000; ++i) {
    DispatchWorkItem item([&ran, i] { ran.push_back(i); });
    queue.asyncAfter(std::chrono::milliseconds(i % 40), item);
    if (i % 3 != 0) {
      item.cancel();
    } else {
      survivors.push_back(i);
    }
  }
  // Due after every item above, so it runs after them all.
  std::promise<std::vector<int>> finished;
  queue.asyncAfter(41ms, DispatchWorkItem([&] { finished.set_value(ran); }));
  armed.set_value();
  std::vector<int> result = finished.get_future().get();

  std::vector<int> lastOfDelay(40, -1);
  for (int i : result) {
    EXPECT_GT(i, lastOfDelay[static_cast<std::size_t>(i % 40)]) << i;
    lastOfDelay[static_cast<std::size_t>(i % 40)] = i;
  }
  std::sort(result.begin(), result.end());
  EXPECT_EQ(result, survivors);
}

TEST(SerialQueue, CancelAfterTheRunIsANoOp) {
  SerialQueue queue("q");
  std::atomic<int> runs = 0;
  DispatchWorkItem item([&runs] { ++runs; });
  std::promise<void> done;
  queue.asyncAfter(0ms, item);
  queue.asyncAfter(5ms, DispatchWorkItem([&] { done.set_value(); }));
  done.get_future().wait();
  item.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(SerialQueue, DestructionRunsQueuedTasksAndDropsPendingDelayedItems) {
  std::atomic<int> queuedRuns = 0;
  std::atomic<int> delayedRuns = 0;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    SerialQueue queue("q");
    queue.async([&] {
      std::this_thread::sleep_for(20ms);
      ++queuedRuns;
      queue.async([&] { ++queuedRuns; });  // queued during the drain: still runs
    });
    queue.asyncAfter(10s, DispatchWorkItem([&, keep = std::move(captured)] { ++delayedRuns; }));
  }
  EXPECT_EQ(queuedRuns, 2);
  EXPECT_EQ(delayedRuns, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(SerialQueue, SyncWaitsForTheTask) {
  SerialQueue queue("q");
  int value = 0;
  queue.async([&] {
    std::this_thread::sleep_for(10ms);
    value = 1;
  });
  queue.sync([&] { value += 1; });
  EXPECT_EQ(value, 2);
}

// A throwing task ends alone: it is logged, and the queue and its later tasks live on; `sync`
// hands the exception to its caller.
TEST(SerialQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
  testsupport::ScopedLogCapture logs;
  SerialQueue queue("io.vessamoor.test.throwing");
  Trace trace;
  queue.async([] { throw std::runtime_error("boom"); });
  queue.async([] { throw 42; });
  queue.asyncAfter(1ms, DispatchWorkItem([] { throw std::bad_alloc(); }));
  std::promise<void> afterRan;
  queue.asyncAfter(2ms, DispatchWorkItem([&] {
                     trace.add("after");
                     afterRan.set_value();
                   }));
  EXPECT_THROW(queue.sync([] { throw std::logic_error("to the caller"); }), std::logic_error);
  queue.async([&] { trace.add("later"); });
  // The delayed items run in due order: once "after" ran, the one before it has thrown.
  afterRan.get_future().wait();
  drain(queue);
  auto steps = trace.steps();
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"after", "later"}));
  const std::vector<std::string> expected = {"a task threw and was abandoned: boom",
                                             "a task threw and was abandoned",
                                             "a task threw and was abandoned: std::bad_alloc"};
  auto logged = logs.messages(platform::LogLevel::error);
  std::sort(logged.begin(), logged.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(logged, sorted);
  for (const auto& entry : logs.entries()) {
    EXPECT_EQ(entry.subsystem, "io.vessamoor.test.throwing");
    EXPECT_EQ(entry.category, "SerialQueue");
  }
}

}  // namespace
