#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/thread/DetachedThread.h"
#include "tests/support/ThreadCreationFailure.h"

namespace {

// Exactly one of the work and the fallback runs: the work on a thread of its own, or, when no
// thread can start, the fallback here before the call returns.
TEST(DetachedThread, RunsTheWorkOnANewThreadOrElseTheFallbackHere) {
  for (const bool threadsFail : {false, true}) {
    SCOPED_TRACE(threadsFail ? "no thread can start" : "threads start");
    std::atomic<int> fallbackRuns = 0;
    std::promise<std::thread::id> workThread;
    auto ran = workThread.get_future();
    {
      std::optional<testsupport::ScopedThreadCreationFailure> failure;
      if (threadsFail) failure.emplace();
      platform::runOnNewThread([&] { workThread.set_value(std::this_thread::get_id()); },
                               [&] {
                                 ++fallbackRuns;
                                 workThread.set_value(std::this_thread::get_id());
                               });
      if (threadsFail) {
        EXPECT_EQ(fallbackRuns, 1);  // before runOnNewThread returned
      }
    }
    const auto thread = ran.get();
    EXPECT_EQ(fallbackRuns, threadsFail ? 1 : 0);
    EXPECT_EQ(thread == std::this_thread::get_id(), threadsFail);
  }
}

}  // namespace
