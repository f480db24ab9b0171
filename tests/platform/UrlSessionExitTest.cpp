// The session at its program's end: `removeTaskFilesForExit` removes every task file that has a
// name no completion took away, and names none from then on, so that the tasks still under way
// when the process ends leave nothing. Run where unnamed files are made and where they are
// refused (task files named from the start).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnnamedFileRefusal.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UrlErrorCode;
using testsupport::HttpServer;
using testsupport::makesUnnamedFiles;

// True: the session's threads see unnamed files refused.
class UrlSessionExit : public testsupport::UrlSessionFixture,
                       public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      makeSessionWithoutUnnamedFiles();
    } else if (!makesUnnamedFiles(tmp_.path())) {
      GTEST_SKIP() << "no unnamed files here";
    } else {
      makeSession({});
    }
  }

  bool namedFromTheStart() const { return GetParam(); }
};

TEST_P(UrlSessionExit, RemovesEveryTaskFileNoCompletionTookAwayAndNamesNoMore) {
  HttpServer server([](const HttpServer::Request& request, HttpServer::Exchange& exchange) {
    if (request.target == "/partial") {
      // A head that announces 1 MiB, 64 KiB of it, then nothing until the client has gone.
      if (exchange.sendHead(200, {}, 1024 * 1024)) exchange.send(std::string(64 * 1024, 'p'));
      exchange.waitForClientClose();
      return;
    }
    const std::string body = "body of " + request.target;
    if (exchange.sendHead(200, {}, body.size())) exchange.send(body);
  });
  // Running: part of its body written.
  std::size_t running;
  auto runningTask = probe_.task(server.baseUrl() + "/partial", &running);
  runningTask.resume();
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return runningTask.progress().completedUnitCount() > 0; }));
  // A completion that took its file away (as the content fetch does), then waits.
  const fs::path taken = tmp_.path() / "taken";
  keep(taken);
  testsupport::Gate held;
  std::size_t taking;
  auto takingTask = probe_.task(
      server.baseUrl() + "/taking", &taking,
      testsupport::holdingAt(held, [&](const testsupport::DownloadProbe::Completed& completed) {
        fs::rename(*completed.location, taken);
      }));
  takingTask.resume();
  ASSERT_TRUE(held.waitUntilHolding());
  // Whole, waiting for its completion behind the one that waits.
  std::size_t whole;
  auto wholeTask = probe_.task(server.baseUrl() + "/whole", &whole);
  wholeTask.resume();
  ASSERT_TRUE(testsupport::waitUntil([&] { return wholeTask.progress().isFinished(); }));
  // Named from the start, the running and the whole body have their names; else neither has.
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()).size(), namedFromTheStart() ? 3u : 1u);

  session_->removeTaskFilesForExit();
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(testsupport::readFile(taken), "body of /taking");
  session_->removeTaskFilesForExit();  // finds nothing more
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>{"taken"});

  // A task made now cannot name its file: where files are named from the start it cannot make
  // one; else its body is never named for its completion.
  std::size_t later;
  auto laterTask = probe_.task(server.baseUrl() + "/later", &later);
  laterTask.resume();
  held.open();
  const auto wholeDone = probe_.wait(whole);
  ASSERT_TRUE(wholeDone);
  expectUrlError(*wholeDone, UrlErrorCode::cannotWriteToFile);
  const auto laterDone = probe_.wait(later);
  ASSERT_TRUE(laterDone);
  expectUrlError(*laterDone, namedFromTheStart() ? UrlErrorCode::cannotCreateFile
                                                 : UrlErrorCode::cannotWriteToFile);
  runningTask.cancel();
  const auto runningDone = probe_.wait(running);
  ASSERT_TRUE(runningDone);
  expectUrlError(*runningDone, UrlErrorCode::cancelled);
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>{"taken"});
}

// Task files made while the removal runs: none is left once it has returned, however the two
// meet, and none is made after it.
TEST_P(UrlSessionExit, NoTaskFileMadeMeanwhileIsLeft) {
  HttpServer server([](const HttpServer::Request&, HttpServer::Exchange& exchange) {
    if (exchange.sendHead(200, {}, 1024 * 1024)) exchange.send(std::string(1024, 'p'));
    exchange.waitForClientClose();
  });
  constexpr std::size_t kTasks = 24;
  std::vector<platform::DownloadTask> tasks;
  std::vector<std::size_t> indices(kTasks);
  for (std::size_t i = 0; i < kTasks; ++i) {
    tasks.push_back(probe_.task(server.baseUrl() + "/" + std::to_string(i), &indices[i]));
  }
  std::thread starter([&] {
    for (auto& task : tasks) task.resume();
  });
  // While the worker makes the files: where they are named from the start, once the first is.
  if (namedFromTheStart()) {
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !testsupport::folderEntries(tmp_.path()).empty(); }, 60s, 0ms));
  }
  session_->removeTaskFilesForExit();
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>());
  starter.join();
  // Every task has made its file (and is under way) or failed for want of one.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    for (std::size_t i = 0; i < kTasks; ++i) {
      if (!probe_.hasCompleted(indices[i]) && tasks[i].progress().completedUnitCount() == 0) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>());
  for (auto& task : tasks) task.cancel();
}

INSTANTIATE_TEST_SUITE_P(TaskFiles, UrlSessionExit, ::testing::Bool(), [](const auto& refused) {
  return refused.param ? "NamedFromTheStart" : "UnnamedUntilTaken";
});

}  // namespace
