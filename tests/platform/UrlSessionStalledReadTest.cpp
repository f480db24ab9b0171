// A file URL whose read stalls (a network file system, FUSE, a disk waking up) holds up only
// itself: the other transfers go on, a cancel answers it at once, the idle time-out ends it, and
// the session's end does not wait for it. The read that returns after its task was answered is
// thrown away. The stall is a stand-in for read(2) that waits until the test releases it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/StallingReads.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UrlErrorCode;
using testsupport::HttpServer;

// The session's label is "test.urlsession": its file reads run on threads of this name.
constexpr const char* kReadThreadName = "urlsession-file";

// Parameter: whether the session's task files are named from the start (unnamed files refused).
class UrlSessionStalledRead : public testsupport::UrlSessionFixture,
                              public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    keep(source_.path());
    testsupport::writeFile(source_ / "stalled.bin", testsupport::patternedBody(64 * 1024));
    makeSessionFor({});
  }
  void TearDown() override {
    // Before the session goes, should it (wrongly) wait for the read.
    reads_.release();
    UrlSessionFixture::TearDown();
  }

  void makeSessionFor(platform::UrlSession::Configuration configuration) {
    configuration.fileReadForTests = reads_.function();
    if (GetParam()) {
      makeSessionWithoutUnnamedFiles(std::move(configuration));
    } else {
      makeSession(std::move(configuration));
    }
  }

  std::string stalledUrl() const { return "file://" + (source_ / "stalled.bin").string(); }

  // Waits until no file read has a thread any more: the late read has been dealt with.
  static bool waitUntilNoReadThread() {
    return testsupport::waitUntil([] { return testsupport::threadsNamed(kReadThreadName) == 0; });
  }

  testsupport::TempDir source_;
  testsupport::StallingReads reads_;
};

TEST_P(UrlSessionStalledRead, HoldsUpNoOtherTransferAndACancelAnswersAtOnce) {
  const std::string other = testsupport::patternedBody(1024 * 1024 + 3);
  testsupport::writeFile(source_ / "other.bin", other);
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Response{200, "over the network", {}};
  });
  std::size_t stalled;
  bool fileGoneAtCompletion = false;
  auto stalledTask = probe_.task(stalledUrl(), &stalled, [&](const auto&) {
    fileGoneAtCompletion = testsupport::folderEntries(tmp_.path()) ==
                           std::vector<std::string>{source_.path().filename().string()};
  });
  stalledTask.resume();
  ASSERT_TRUE(reads_.waitUntilStalled(1));
  EXPECT_EQ(testsupport::threadsNamed(kReadThreadName), 1) << "the read has no thread of its own";

  std::size_t file, http;
  auto fileTask = probe_.task("file://" + (source_ / "other.bin").string(), &file);
  auto httpTask = probe_.task(server.baseUrl() + "/x", &http);
  fileTask.resume();
  httpTask.resume();
  const auto fileDone = probe_.wait(file, 20s);
  ASSERT_TRUE(fileDone) << "the stalled read held up another file";
  EXPECT_FALSE(fileDone->error);
  EXPECT_TRUE(fileDone->contents == other);
  const auto httpDone = probe_.wait(http, 20s);
  ASSERT_TRUE(httpDone) << "the stalled read held up a download";
  EXPECT_EQ(httpDone->contents, "over the network");
  EXPECT_FALSE(probe_.hasCompleted(stalled));

  stalledTask.cancel();
  const auto cancelled = probe_.wait(stalled, 20s);
  ASSERT_TRUE(cancelled) << "the cancel was not answered";
  expectUrlError(*cancelled, UrlErrorCode::cancelled);
  EXPECT_TRUE(fileGoneAtCompletion) << "its file outlived its answer";

  // The read returns after the answer: what it read is thrown away.
  reads_.release();
  ASSERT_TRUE(waitUntilNoReadThread());
  EXPECT_EQ(stalledTask.progress().completedUnitCount(), 0);
}

TEST_P(UrlSessionStalledRead, TheIdleTimeOutEndsAStalledRead) {
  makeSessionFor({.idleTimeout = 200ms});
  if (IsSkipped()) return;
  std::size_t stalled;
  auto stalledTask = probe_.task(stalledUrl(), &stalled);
  stalledTask.resume();
  const auto completed = probe_.wait(stalled, 20s);
  ASSERT_TRUE(completed) << "the idle time-out did not end the read";
  expectUrlError(*completed, UrlErrorCode::timedOut);
  EXPECT_EQ(reads_.calls(), 1);
  reads_.release();
  ASSERT_TRUE(waitUntilNoReadThread());
}

TEST_P(UrlSessionStalledRead, TheSessionsEndDoesNotWaitForIt) {
  std::size_t stalled;
  auto stalledTask = probe_.task(stalledUrl(), &stalled);
  stalledTask.resume();
  ASSERT_TRUE(reads_.waitUntilStalled(1));
  testsupport::Event ended;
  std::thread ending([&] {
    session_.reset();
    ended.set();
  });
  EXPECT_TRUE(ended.waitFor(20s)) << "the session's end waited for the read";
  reads_.release();
  ending.join();
  const auto completed = probe_.wait(stalled, 0ms);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cancelled);
  ASSERT_TRUE(waitUntilNoReadThread());
}

INSTANTIATE_TEST_SUITE_P(TaskFiles, UrlSessionStalledRead, ::testing::Bool(),
                         [](const auto& refused) {
                           return refused.param ? "NamedFromTheStart" : "UnnamedUntilTaken";
                         });

}  // namespace
