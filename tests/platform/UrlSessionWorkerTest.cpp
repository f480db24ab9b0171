// The session's worker alone, driven by its commands. Its reports run on its own thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/urlsession/internal/SessionWorker.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/StallingReads.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DownloadOutcome;
using platform::FileRead;
using platform::SessionWorker;
using platform::TransferJob;
using platform::UrlErrorCode;
using testsupport::Event;

// Collects the worker's reports by job id; `inside` runs first, within the report.
class Reports {
 public:
  using Inside = std::function<void(std::uint64_t id)>;

  explicit Reports(Inside inside) : inside_(std::move(inside)) {}

  void report(std::uint64_t id, DownloadOutcome outcome) {
    inside_(id);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(outcomes_.emplace(id, std::move(outcome)).second) << "job " << id << " twice";
    arrived_.notify_all();
  }

  // Takes the outcome of `id` once it has come.
  std::optional<DownloadOutcome> wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 60s, [&] { return outcomes_.contains(id); })) return std::nullopt;
    return std::move(outcomes_.at(id));
  }

 private:
  Inside inside_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, DownloadOutcome> outcomes_;
};

TransferJob job(std::uint64_t id, const std::string& url, const fs::path& directory,
                platform::Progress progress = platform::Progress()) {
  auto parsed = platform::Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  return TransferJob{id, *parsed, directory, std::make_shared<platform::TaskFileNames>(),
                     std::move(progress)};
}

// A cancel that arrives while a file's read(2) waits ends the read at once: the report does not
// wait for that read(2). Once it returns, the read's thread reads no more, counts nothing more in
// the progress and leaves no file.
TEST(UrlSessionWorker, ACancelEndsAFileReadWhileItsReadWaits) {
  testsupport::TempDir source;
  testsupport::TempDir directory;
  constexpr std::int64_t kSize = 4 * FileRead::kPieceBytes + 1;
  testsupport::writeFile(source / "stalled.bin",
                         testsupport::patternedBody(static_cast<std::size_t>(kSize)));
  constexpr std::uint64_t kRead = 1;
  testsupport::StallingReads reads(2);  // the first piece comes, the second waits
  Reports reports([](std::uint64_t) {});
  SessionWorker running(
      {.idleTimeout = 60s,
       .maximumRedirects = 20,
       .label = "test.urlsession",
       .fileRead = reads.function()},
      [&](std::uint64_t id, DownloadOutcome outcome) { reports.report(id, std::move(outcome)); });

  const platform::Progress progress;
  running.start(
      job(kRead, "file://" + (source / "stalled.bin").string(), directory.path(), progress));
  ASSERT_TRUE(reads.waitUntilStalled(1));
  running.cancel(kRead);
  const auto read = reports.wait(kRead);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->error);
  EXPECT_TRUE(platform::isUrlError(*read->error, UrlErrorCode::cancelled))
      << read->error->localizedDescription();
  EXPECT_FALSE(read->file);
  EXPECT_EQ(progress.totalUnitCount(), kSize);
  EXPECT_EQ(progress.completedUnitCount(), static_cast<std::int64_t>(FileRead::kPieceBytes));

  reads.release();
  ASSERT_TRUE(
      testsupport::waitUntil([] { return testsupport::threadsNamed("urlsession-file") == 0; }));
  EXPECT_EQ(reads.calls(), 2);
  EXPECT_EQ(progress.completedUnitCount(), static_cast<std::int64_t>(FileRead::kPieceBytes));
  EXPECT_TRUE(fs::is_empty(directory.path()));
}

// The worker's thread has a name of its own, after the session's label (not the name of the
// thread that made it), cut to the 15 bytes that Linux keeps.
TEST(UrlSessionWorker, ItsThreadIsNamedAfterTheSessionsLabel) {
  testsupport::TempDir directory;
  const struct {
    std::string label;
    std::string name;
  } cases[] = {
      {"platform.urlsession", "urlsession-io"},
      {"downloads", "downloads-io"},
      {"io.example.a-long-download-session", "load-session-io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name;
    Reports reports([&](std::uint64_t) {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name = buffer;
    });
    SessionWorker running(
        {.idleTimeout = 60s, .maximumRedirects = 20, .label = c.label},
        [&](std::uint64_t id, DownloadOutcome outcome) { reports.report(id, std::move(outcome)); });
    // An unsupported scheme fails as it starts, reported from the worker's thread.
    running.start(job(1, "ftp://127.0.0.1/x", directory.path()));
    ASSERT_TRUE(reports.wait(1));
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
