// A content fetch that fails: before anything loads (the host app's error, a request that
// cannot be encoded, an unusable URL, nobody to launch), in the download (nobody listening, a
// file URL), and in the move. Every failure completes once, on the thread of its stage.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/VessamoorProvider/fakes/ContentFetchFixture.h"

namespace vessamoor {
namespace {

using namespace fetchtest;

TEST_F(ContentFetchTest, AnUnusableDownloadUrlIsRefusedBeforeAnythingLoads) {
  std::vector<std::string> expectedReports;
  for (const std::string url : {"", "not a url", "http://[::1/x", "http://h/%zz"}) {
    SCOPED_TRACE(url);
    const std::string replyIdentifier = "reply for <" + url + ">";
    hostAnswersContents(replyIdentifier, url);
    logs.clear();
    const auto started = fetch("asked-2");
    const auto fetched = outcome(started);
    expectFileProviderError(fetched, kCannotSynchronize);
    EXPECT_EQ(fetched.where, Where::connectionQueue) << describe(fetched.where);
    const std::string unusable = "the download URL for " + replyIdentifier + " is not a URL";
    EXPECT_EQ(errorLines(), std::vector<std::string>{unusable});
    expectedReports.push_back(unusable);
    EXPECT_EQ(reports(), expectedReports);
    EXPECT_EQ(started.progress.completedUnitCount(), 0);
  }
  EXPECT_TRUE(server.requests().empty());
}

// The host app's failures pass through the error mapping; the fetch itself logs and reports
// nothing about them.
TEST_F(ContentFetchTest, TheHostAppsErrorIsMapped) {
  hostAnswers([](const RequestLine& request) {
    if (request.params.at("identifier") == R"("missing")") {
      return testsupport::faultReply(request.id, -32001);
    }
    return R"({"jsonrpc":"2.0","id":)" + jsonString(request.id) + "}";
  });
  const auto missing = outcome(fetch("missing"));
  expectFileProviderError(missing, kNoSuchItem);
  EXPECT_EQ(missing.where, Where::connectionQueue) << describe(missing.where);
  EXPECT_TRUE(errorLines().empty());

  const auto empty = outcome(fetch("empty"));
  expectFileProviderError(empty, kCannotSynchronize);
  EXPECT_EQ(empty.where, Where::connectionQueue) << describe(empty.where);
  EXPECT_EQ(errorLines(), std::vector<std::string>{
                              "the backend returned an unusable response: fetchContents answered "
                              "with neither a result nor an error"});
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(server.requests().empty());
}

// A request the client cannot encode is the one case answered before the call returns.
TEST_F(ContentFetchTest, ARequestThatCannotBeEncodedCompletesOnTheCallingThread) {
  const auto started = fetch("\xff\xfe not UTF-8");
  ASSERT_TRUE(probe->completed(started.index));
  const auto fetched = outcome(started);
  expectFileProviderError(fetched, kCannotSynchronize);
  EXPECT_EQ(fetched.where, Where::callingThread) << describe(fetched.where);
  EXPECT_EQ(started.progress.totalUnitCount(), 100);
}

TEST_F(ContentFetchTest, NobodyListeningOnTheDownloadPort) {
  const std::string replyIdentifier = "reply-3";
  hostAnswersContents(replyIdentifier, "http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
  const auto fetched = outcome(fetch("asked-3"));
  expectFileProviderError(fetched, kServerUnreachable);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  const auto lines = errorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "downloading " + replyIdentifier + " failed: " +
          platform::urlError(platform::UrlErrorCode::cannotConnectToHost).localizedDescription());
  EXPECT_TRUE(reports().empty());
}

// A file URL loads, but its answer is not HTTP: refused, and the file itself is left alone.
TEST_F(ContentFetchTest, AFileUrlIsRefused) {
  const fs::path source = tmp / "source" / "Report.pdf";
  testsupport::writeFile(source, kFileBody);
  const std::string replyIdentifier = "reply-4";
  hostAnswersContents(replyIdentifier, "file://" + source.string());
  const auto fetched = outcome(fetch("asked-4"));
  expectFileProviderError(fetched, kCannotSynchronize);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  const std::string refused = "downloading " + replyIdentifier + " was refused by the storage";
  EXPECT_EQ(errorLines(), std::vector<std::string>{refused});
  EXPECT_EQ(reports(), std::vector<std::string>{refused});
  EXPECT_EQ(readFile(source), kFileBody);
}

// Changes the working directory for its lifetime.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const fs::path& directory) { fs::current_path(directory); }
  ~ScopedWorkingDirectory() { fs::current_path(previous_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path previous_ = fs::current_path();
};

// The move fails when the temporary folder is no longer where the download put its file: here
// it is named relative to the working directory, which changes while the body arrives. The file
// system's own error reaches the system unchanged.
TEST_F(ContentFetchTest, AFailedMoveHandsOverTheFileSystemsError) {
  const fs::path elsewhere = tmp / "elsewhere";  // holds no folder "downloads"
  fs::create_directories(elsewhere);
  ScopedWorkingDirectory workingDirectory(tmp.path());
  testsupport::ScopedEnv relative("TMPDIR", "downloads");
  const std::string replyIdentifier = "reply-8";
  hostAnswersContents(replyIdentifier, server.url("/gated"));
  const auto started = fetch("asked-8");
  ASSERT_TRUE(waitUntil([&] { return started.progress.completedUnitCount() > 0; }));
  fs::current_path(elsewhere);
  server.releaseGated.set();
  const auto fetched = outcome(started);
  expectError(fetched, platform::kPosixErrorDomain, ENOENT);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  EXPECT_EQ(errorLines(), std::vector<std::string>{"keeping the downloaded contents failed: " +
                                                   std::string(std::strerror(ENOENT))});
  EXPECT_EQ(reports(), std::vector<std::string>{"keeping the downloaded contents of " +
                                                replyIdentifier + " failed: NSPOSIXErrorDomain 2"});
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A fetch the system makes on its own never starts the host app: with nobody listening it fails
// at once. The same fetch for Finder starts it.
TEST_F(ContentFetchTest, ASystemRequestNeverLaunchesTheHostApp) {
  const fs::path app = tmp / "Vessamoor.app";
  testsupport::writeInfoPlist(app, "<key>CFBundleExecutable</key><string>Vessamoor</string>\n");
  const fs::path executable = app / "Contents" / "MacOS" / "Vessamoor";
  testsupport::writeFile(executable,
                         "#!/bin/sh\necho \"$@\" > \"$APP_GROUP_CONTAINERS_DIR/launched-with\"\n");
  fs::permissions(executable, fs::perms::owner_all);
  platform::Bundle::setMainBundlePathForTesting(app / "Contents" / "PlugIns" /
                                                "VessamoorProvider.appex");
  const fs::path launchedWith = root / "launched-with";
  const std::string launchLine = "launching the host app at " + app.string() + " for fetchContents";
  host().stopListening();

  const auto bySystem = outcome(fetch("asked-9", {.isSystemRequest = true}));
  expectFileProviderError(bySystem, kServerUnreachable);
  EXPECT_EQ(bySystem.where, Where::connectionQueue) << describe(bySystem.where);
  EXPECT_TRUE(logs.messages(LogLevel::defaultLevel).empty());
  EXPECT_FALSE(fs::exists(launchedWith));

  const auto byFinder = outcome(fetch("asked-9", {.isFileViewerRequest = true}));
  expectFileProviderError(byFinder, kServerUnreachable);
  EXPECT_EQ(logs.messages(LogLevel::defaultLevel), std::vector<std::string>{launchLine});
  EXPECT_TRUE(waitUntil([&] { return fs::exists(launchedWith); }));
}

}  // namespace
}  // namespace vessamoor
