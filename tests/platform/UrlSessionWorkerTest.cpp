// The session's worker alone, driven by its commands. Its reports run on its own thread, between
// its rounds, so a test that acts from within one knows exactly which round its command meets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/urlsession/SessionWorker.h"
#include "tests/platform/UrlSessionProbe.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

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

// A cancel that arrives while a file is read ends the read at the next piece, however large the
// file. The cancel is sent from within the report of a job that fails as it starts, in the same
// round as the file's first piece, so that it meets the round after: one piece read, no more.
// A read of the whole file in one go would finish the task before the cancel is looked at.
TEST(UrlSessionWorker, ACancelEndsAFileReadBetweenTwoPieces) {
  testsupport::TempDir source;
  testsupport::TempDir directory;
  constexpr std::int64_t kSize = 4 * FileRead::kPieceBytes + 1;
  testsupport::writeFile(source / "large.bin",
                         testsupport::patternedBody(static_cast<std::size_t>(kSize)));
  constexpr std::uint64_t kHold = 1, kRead = 2, kCancelNow = 3;
  Event held, released;
  SessionWorker* worker = nullptr;
  Reports reports([&](std::uint64_t id) {
    if (id == kHold) {
      // Holds the worker while the next round's jobs are queued, so that they start together.
      held.set();
      EXPECT_TRUE(released.waitFor(60s));
    } else if (id == kCancelNow) {
      worker->cancel(kRead);
    }
  });
  SessionWorker running(
      {.idleTimeout = 60s, .maximumRedirects = 20},
      [&](std::uint64_t id, DownloadOutcome outcome) { reports.report(id, std::move(outcome)); });
  worker = &running;

  // Unsupported schemes fail as they start, within the round that takes them.
  running.start(job(kHold, "ftp://127.0.0.1/hold", directory.path()));
  ASSERT_TRUE(held.waitFor(60s));
  const platform::Progress progress;
  running.start(
      job(kRead, "file://" + (source / "large.bin").string(), directory.path(), progress));
  running.start(job(kCancelNow, "ftp://127.0.0.1/cancel", directory.path()));
  released.set();

  const auto read = reports.wait(kRead);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->error);
  EXPECT_TRUE(platform::isUrlError(*read->error, UrlErrorCode::cancelled))
      << read->error->localizedDescription();
  EXPECT_FALSE(read->file);
  EXPECT_EQ(progress.totalUnitCount(), kSize);
  EXPECT_EQ(progress.completedUnitCount(), static_cast<std::int64_t>(FileRead::kPieceBytes));
  EXPECT_TRUE(fs::is_empty(directory.path()));
}

}  // namespace
