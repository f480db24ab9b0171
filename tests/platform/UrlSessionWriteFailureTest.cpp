// Fault injection: the task's file cannot be made or cannot take the body.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/UrlSessionProbe.h"

namespace {

namespace fs = std::filesystem;
using platform::UrlErrorCode;
using testsupport::FileSizeLimit;
using testsupport::HttpServer;

class UrlSessionWriteFailure : public testsupport::UrlSessionFixture {};

TEST_F(UrlSessionWriteFailure, AFailedWriteFailsTheTaskAndRemovesThePartialFile) {
  // A 4 MiB body against the 256 KiB file size limit set below, so the task's file fills up
  // partway through the body and a write fails.
  const std::string body = testsupport::patternedBody(4 * 1024 * 1024);
  HttpServer server([&](const HttpServer::Request&) {
    return HttpServer::Response{200, body, {}};
  });
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/big", &index);
  std::optional<testsupport::DownloadProbe::Completed> completed;
  {
    // The signal is left as it is: the session's worker blocks it and fails its task instead.
    FileSizeLimit limit(256 * 1024, FileSizeLimit::Sigxfsz::leftAsItIs);
    ASSERT_TRUE(limit.ok());
    // The limit holds only inside this block. It is lifted before the second download, which
    // checks that the session recovers.
    task.resume();
    completed = probe_.wait(index);
  }
  ASSERT_TRUE(completed);
  // The failure must carry the POSIX EFBIG as its underlying error, and the 200 response that had
  // already arrived.
  expectUrlError(*completed, UrlErrorCode::cannotWriteToFile);
  const auto* underlying =
      completed->error->userInfoValue<platform::Error>(platform::kUnderlyingErrorKey);
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(underlying->domain(), platform::kPosixErrorDomain);
  EXPECT_EQ(underlying->code(), EFBIG);
  ASSERT_TRUE(completed->response);
  EXPECT_EQ(completed->response->statusCode, 200);
  // An empty temporary directory shows that the partial file was removed, not just left short.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // The session goes on working once there is room again.
  const auto done = download(server.baseUrl() + "/again");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->error);
  EXPECT_TRUE(done->contents == body);
}

TEST_F(UrlSessionWriteFailure, AFileThatCannotBeMadeFailsTheTask) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Response{200, "x", {}}; });
  std::size_t index;
  std::optional<platform::DownloadTask> task;
  {
    // The directory is fixed when the task is made.
    testsupport::ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").string());
    // The task is made while TMPDIR names a directory that does not exist.
    task.emplace(probe_.task(server.baseUrl() + "/x", &index));
  }
  // Resumed after TMPDIR is restored. The ENOENT that follows can only come from the directory
  // chosen when the task was made.
  task->resume();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cannotCreateFile);
  const auto* underlying =
      completed->error->userInfoValue<platform::Error>(platform::kUnderlyingErrorKey);
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(underlying->code(), ENOENT);
  const auto* failing =
      completed->error->userInfoValue<std::string>(platform::kErrorFailingUrlStringKey);
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(*failing, server.baseUrl() + "/x");
  // No request reached the server, so creating the file fails before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
