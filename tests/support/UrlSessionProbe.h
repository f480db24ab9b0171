#pragma once

#include <gtest/gtest.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/Gate.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnnamedFileRefusal.h"

namespace testsupport {

// Watches the completions of one session's tasks: records what each received and whether its
// file was there, and fails the test when a completion runs twice or off the session's
// completion thread. `expectEveryCompletionOnce` (after the session is gone, so that nothing
// can still come) fails the test for a completion that never ran.
class DownloadProbe {
 public:
  struct Completed {
    std::optional<std::filesystem::path> location;
    std::optional<platform::UrlResponse> response;
    std::optional<platform::Error> error;
    bool fileExisted = false;  // at `location`, when the completion ran
    std::string contents;      // of that file, read in the completion
    // The task's progress as the completion saw it.
    std::int64_t completedUnits = 0;
    std::int64_t totalUnits = 0;
  };
  // Runs inside the completion, before the record is published.
  using Inside = std::function<void(const Completed&)>;

  DownloadProbe() = default;

  // Makes a task that reports to this probe under index `*index`.
  platform::DownloadTask task(const std::string& url, std::size_t* index = nullptr,
                              Inside inside = {});
  // The session that later tasks are made on.
  void watch(platform::UrlSession& session) { session_ = &session; }

  // Waits for the completion of task `index`; none when it did not come in time.
  std::optional<Completed> wait(std::size_t index,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool hasCompleted(std::size_t index) const;

  void expectEveryCompletionOnce() const;

 private:
  struct Slot {
    int runs = 0;
    Completed completed;
  };
  platform::UrlSession* session_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Slot> slots_;  // a deque: slots keep their address as more are added
};

inline platform::DownloadTask DownloadProbe::task(const std::string& url, std::size_t* index,
                                                  Inside inside) {
  auto parsed = platform::Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  std::size_t slot;
  {
    std::lock_guard lock(mutex_);
    slot = slots_.size();
    slots_.emplace_back();
  }
  if (index != nullptr) *index = slot;
  platform::UrlSession* session = session_;
  assert(session != nullptr);
  // The task's progress, known only once the task is made; its completion may run before that
  // on a session that is going away.
  struct ProgressOf {
    std::mutex mutex;
    std::optional<platform::Progress> progress;
  };
  auto progressOf = std::make_shared<ProgressOf>();
  auto task =
      session->downloadTask(*parsed, [this, session, slot, progressOf, inside = std::move(inside)](
                                         std::optional<std::filesystem::path> location,
                                         std::optional<platform::UrlResponse> response,
                                         std::optional<platform::Error> error) {
        EXPECT_TRUE(session->isCompletionThread()) << "completion off the session's thread";
        Completed completed;
        completed.fileExisted = location && std::filesystem::exists(*location);
        if (completed.fileExisted) {
          std::ifstream in(*location, std::ios::binary);
          completed.contents.assign(std::istreambuf_iterator<char>(in), {});
        }
        {
          std::lock_guard lock(progressOf->mutex);
          if (progressOf->progress) {
            completed.completedUnits = progressOf->progress->completedUnitCount();
            completed.totalUnits = progressOf->progress->totalUnitCount();
          }
        }
        completed.location = std::move(location);
        completed.response = std::move(response);
        completed.error = std::move(error);
        // Before the record is published: whoever waits for it sees what `inside` did.
        if (inside) inside(completed);
        {
          std::lock_guard lock(mutex_);
          Slot& s = slots_[slot];
          if (++s.runs > 1) {
            ADD_FAILURE() << "completion " << slot << " ran " << s.runs << " times";
            return;
          }
          s.completed = completed;
          // Under the lock: a test that sees the record may end and destroy the probe at once,
          // even while a session that outlives it (the shared one) is still in this call.
          changed_.notify_all();
        }
      });
  {
    std::lock_guard lock(progressOf->mutex);
    progressOf->progress = task.progress();
  }
  return task;
}

inline std::optional<DownloadProbe::Completed> DownloadProbe::wait(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return slots_.at(index).runs > 0; })) {
    return std::nullopt;
  }
  return slots_[index].completed;
}

inline bool DownloadProbe::hasCompleted(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return slots_.at(index).runs > 0;
}

inline void DownloadProbe::expectEveryCompletionOnce() const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    EXPECT_EQ(slots_[i].runs, 1) << "completion " << i;
  }
}

// A task's `Inside` that holds up the session's completion thread at `gate`, as a slow
// completion would: it runs `first` (when given), then holds, failing the test when the gate stays
// shut for a minute.
inline DownloadProbe::Inside holdingAt(const Gate& gate, DownloadProbe::Inside first = {}) {
  return [hold = gate.holder(std::chrono::seconds(60)),
          first = std::move(first)](const DownloadProbe::Completed& completed) {
    if (first) first(completed);
    EXPECT_TRUE(hold()) << "the gate stayed shut";
  };
}

// A session of its own, with TMPDIR pointing at a fresh folder for each test. Tear-down
// destroys the session (so that every completion has run), fails the test for any completion
// that ran other than once, and for anything left in the temporary folder that the test did
// not keep on purpose.
class UrlSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeSession({}); }

  void TearDown() override {
    session_.reset();
    probe_.expectEveryCompletionOnce();
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      if (!kept_.contains(entry.path())) ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  // Replaces the session with one of `configuration`; the old one completes its tasks first.
  void makeSession(platform::UrlSession::Configuration configuration) {
    session_.reset();
    configuration.label = "test.urlsession";
    session_ = std::make_unique<platform::UrlSession>(std::move(configuration));
    probe_.watch(*session_);
  }

  // The same, with a session whose threads see every file system refuse unnamed files, so that
  // its task files are named from the start. It is made on a thread of its own, which its
  // threads inherit the refusal from. Skips the test where no seccomp filter can be set.
  void makeSessionWithoutUnnamedFiles(platform::UrlSession::Configuration configuration = {}) {
    session_.reset();
    configuration.label = "test.urlsession";
    int refused = -1;
    std::thread([&] {
      refused = refuseUnnamedFilesFromThisThreadOn();
      if (refused == 0) session_ = std::make_unique<platform::UrlSession>(configuration);
    }).join();
    if (refused != 0) GTEST_SKIP() << "no seccomp filter here: " << std::strerror(refused);
    probe_.watch(*session_);
  }

  // Makes a task for `url` on the session, resumes it and waits for its completion; none when
  // it did not come in time.
  std::optional<DownloadProbe::Completed> download(const std::string& url) {
    std::size_t index;
    auto task = probe_.task(url, &index);
    task.resume();
    return probe_.wait(index);
  }

  // Marks a path in the temporary folder as the test's own, not a leftover.
  void keep(const std::filesystem::path& path) { kept_.insert(path); }

  static void expectUrlError(const DownloadProbe::Completed& completed,
                             platform::UrlErrorCode code) {
    ASSERT_TRUE(completed.error.has_value());
    EXPECT_EQ(completed.error->domain(), platform::kUrlErrorDomain);
    EXPECT_EQ(completed.error->code(), static_cast<std::int64_t>(code))
        << completed.error->localizedDescription();
    EXPECT_FALSE(completed.location.has_value());
  }

  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  DownloadProbe probe_;
  std::unique_ptr<platform::UrlSession> session_;
  std::set<std::filesystem::path> kept_;
};

}  // namespace testsupport
