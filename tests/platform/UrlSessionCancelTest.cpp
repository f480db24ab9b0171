// Ending downloads early: cancel at every stage and from every kind of thread, the idle
// time-out, dropped tasks and a session destroyed with work in flight. Every completion runs
// exactly once (the fixture's probe), and no file is left behind (its tear-down).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UrlErrorCode;
using testsupport::Event;
using testsupport::HttpServer;

class UrlSessionCancel : public testsupport::UrlSessionFixture {};

// A server whose answer starts (a head announcing 1 MiB, then 64 KiB of it) and then stalls
// until the client goes away; it records whether the client closed the connection.
class StallingServer {
 public:
  explicit StallingServer(bool sendHead = true)
      : server_([this, sendHead](const HttpServer::Request&, HttpServer::Exchange& exchange) {
          if (sendHead) {
            exchange.sendHead(200, {}, 1024 * 1024);
            exchange.send(testsupport::patternedBody(64 * 1024));
          }
          if (exchange.waitForClientClose()) clientClosed_.set();
        }) {}

  std::string url() const { return server_.baseUrl() + "/slow"; }
  bool waitForClientClose() const { return clientClosed_.waitFor(60s); }
  const HttpServer& server() const { return server_; }

 private:
  Event clientClosed_;
  HttpServer server_;
};

bool bodyStarted(const platform::DownloadTask& task) {
  return testsupport::waitUntil([&] { return task.progress().completedUnitCount() > 0; });
}

TEST_F(UrlSessionCancel, BeforeResumeCompletesCancelledAndNeverLoads) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Response{200, "x", {}}; });
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/never", &index);
  task.cancel();
  task.resume();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cancelled);
  EXPECT_FALSE(completed->response);
  EXPECT_TRUE(task.progress().isCancelled());

  // A later task reaches the server; the cancelled one never did.
  std::size_t later;
  auto next = probe_.task(server.baseUrl() + "/later", &later);
  next.resume();
  ASSERT_TRUE(probe_.wait(later));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/later");
}

// However the cancel arrives, a transfer in its body stops: the connection is closed, the
// completion gets -999 and no file, and the partial file is gone.
TEST_F(UrlSessionCancel, DuringTheBodyClosesTheConnectionAndRemovesTheFile) {
  const struct {
    const char* name;
    std::function<void(platform::DownloadTask&, platform::Progress&)> cancel;
  } ways[] = {
      {"task.cancel()", [](auto& task, auto&) { task.cancel(); }},
      {"from another thread",
       [](auto& task, auto&) { std::thread([task]() mutable { task.cancel(); }).join(); }},
      {"cancelling a parent progress", [](auto&, auto& parent) { parent.cancel(); }},
      {"a parent's cancellation handler",
       [](auto& task, auto& parent) {
         parent.setCancellationHandler([task]() mutable { task.cancel(); });
         parent.cancel();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    StallingServer server;
    platform::Progress parent(100);
    std::size_t index;
    auto task = probe_.task(server.url(), &index);
    parent.addChild(task.progress(), 100);
    task.resume();
    ASSERT_TRUE(bodyStarted(task));
    way.cancel(task, parent);
    const auto completed = probe_.wait(index);
    ASSERT_TRUE(completed);
    expectUrlError(*completed, UrlErrorCode::cancelled);
    EXPECT_TRUE(server.waitForClientClose());
    EXPECT_TRUE(task.progress().isCancelled());
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }
}

TEST_F(UrlSessionCancel, AfterCompletionDoesNothing) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Response{200, "x", {}}; });
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/x", &index);
  task.resume();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  task.cancel();
  task.resume();
  EXPECT_FALSE(task.progress().isCancelled());
  EXPECT_TRUE(task.progress().isFinished());
}

// Many threads cancel one transfer at once, while its body arrives: one completion.
TEST_F(UrlSessionCancel, FromManyThreadsAtOnceCompletesOnce) {
  StallingServer server;
  std::size_t index;
  auto task = probe_.task(server.url(), &index);
  task.resume();
  ASSERT_TRUE(bodyStarted(task));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([task, &go]() mutable {
      while (!go) std::this_thread::yield();
      task.cancel();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cancelled);
  EXPECT_TRUE(server.waitForClientClose());
}

// A completion may cancel other tasks of its session, running or suspended, and start more.
TEST_F(UrlSessionCancel, FromAnotherTasksCompletion) {
  StallingServer slow;
  HttpServer fast([](const HttpServer::Request&) { return HttpServer::Response{200, "x", {}}; });
  std::size_t running, suspended, trigger, started;
  auto runningTask = probe_.task(slow.url(), &running);
  auto suspendedTask = probe_.task(slow.url(), &suspended);
  std::optional<platform::DownloadTask> startedTask;
  runningTask.resume();
  ASSERT_TRUE(bodyStarted(runningTask));
  auto triggerTask = probe_.task(fast.baseUrl() + "/trigger", &trigger, [&](const auto&) {
    runningTask.cancel();
    suspendedTask.cancel();
    startedTask.emplace(probe_.task(fast.baseUrl() + "/started", &started));
    startedTask->resume();
  });
  triggerTask.resume();
  ASSERT_TRUE(probe_.wait(trigger));
  const auto runningDone = probe_.wait(running);
  const auto suspendedDone = probe_.wait(suspended);
  ASSERT_TRUE(runningDone && suspendedDone);
  expectUrlError(*runningDone, UrlErrorCode::cancelled);
  expectUrlError(*suspendedDone, UrlErrorCode::cancelled);
  const auto startedDone = probe_.wait(started);
  ASSERT_TRUE(startedDone);
  EXPECT_EQ(startedDone->contents, "x");
  EXPECT_TRUE(slow.waitForClientClose());
}

// Nothing arriving for the idle time-out ends the transfer, before the answer or in its body.
TEST_F(UrlSessionCancel, IdleTimeOutEndsAStalledTransfer) {
  makeSession({.idleTimeout = 300ms});
  for (bool answerBegun : {false, true}) {
    SCOPED_TRACE(answerBegun ? "stalled in the body" : "no answer");
    StallingServer server(answerBegun);
    const auto completed = download(server.url());
    ASSERT_TRUE(completed);
    expectUrlError(*completed, UrlErrorCode::timedOut);
    EXPECT_TRUE(server.waitForClientClose());
    EXPECT_EQ(completed->response.has_value(), answerBegun);
  }
}

// The time-out counts from the last byte, not from the start: a body that keeps coming, in
// pieces spaced well inside the time-out, outlasts it.
TEST_F(UrlSessionCancel, IdleTimeOutRestartsWithEveryPiece) {
  makeSession({.idleTimeout = 1s});
  constexpr int kPieces = 8;
  HttpServer server([&](const HttpServer::Request&, HttpServer::Exchange& exchange) {
    exchange.sendHead(200, {}, kPieces);
    for (int i = 0; i < kPieces; ++i) {
      // The sleep is the point: the whole body takes longer than the time-out.
      std::this_thread::sleep_for(200ms);
      if (!exchange.send("x")) return;
    }
  });
  const auto completed = download(server.baseUrl() + "/trickle");
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error) << completed->error->localizedDescription();
  EXPECT_EQ(completed->contents, std::string(kPieces, 'x'));
}

// The last handle of a task that was never resumed goes: the task completes cancelled.
TEST_F(UrlSessionCancel, DroppingASuspendedTaskCompletesItCancelled) {
  std::size_t index;
  { auto task = probe_.task("http://127.0.0.1:9/dropped", &index); }
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cancelled);

  // A resumed task goes on without handles.
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Response{200, "y", {}}; });
  std::size_t resumed;
  probe_.task(server.baseUrl() + "/y", &resumed).resume();
  const auto done = probe_.wait(resumed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->contents, "y");
}

// Destroying a session completes everything it holds as cancelled before it returns: tasks in
// their body, waiting for an answer, and suspended, and a task made by a completion meanwhile.
TEST_F(UrlSessionCancel, DestructionCompletesEveryTaskCancelled) {
  StallingServer inBody;
  StallingServer noAnswer(false);
  std::size_t body, waiting, suspended, madeLate;
  auto bodyTask = probe_.task(inBody.url(), &body, [&](const auto&) {
    // The session is going away: a task made now completes at once.
    probe_.task("http://127.0.0.1:9/late", &madeLate).resume();
  });
  auto waitingTask = probe_.task(noAnswer.url(), &waiting);
  auto suspendedTask = probe_.task("http://127.0.0.1:9/suspended", &suspended);
  bodyTask.resume();
  waitingTask.resume();
  ASSERT_TRUE(bodyStarted(bodyTask));
  ASSERT_TRUE(noAnswer.server().waitForRequests(1, 60s));

  session_.reset();
  for (std::size_t index : {body, waiting, suspended, madeLate}) {
    ASSERT_TRUE(probe_.hasCompleted(index)) << index;
    expectUrlError(*probe_.wait(index, 0ms), UrlErrorCode::cancelled);
  }
  EXPECT_TRUE(inBody.waitForClientClose());
  EXPECT_TRUE(noAnswer.waitForClientClose());
  // The handles outlive their session; their calls do nothing.
  suspendedTask.resume();
  bodyTask.cancel();
  EXPECT_TRUE(bodyTask.progress().isCancelled());
}

}  // namespace
