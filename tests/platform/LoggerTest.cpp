#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/log/Logger.h"

namespace {

using platform::LogLevel;

platform::LogEntry entryAt(LogLevel level, std::string message) {
  // 2026-12-16T10:00:00.123Z
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200)) +
           std::chrono::milliseconds(123);
  return {t, level, "io.vessamoor.desktop", "FileProvider", std::move(message)};
}

TEST(Logger, LineFormat) {
  struct Case {
    LogLevel level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {LogLevel::info, "extension invalidated",
       "2026-12-16T10:00:00.123Z info [io.vessamoor.desktop:FileProvider] extension invalidated"},
      {LogLevel::debug, "d",
       "2026-12-16T10:00:00.123Z debug [io.vessamoor.desktop:FileProvider] d"},
      {LogLevel::defaultLevel, "launching",
       "2026-12-16T10:00:00.123Z default [io.vessamoor.desktop:FileProvider] launching"},
      {LogLevel::error, "two\nlines",
       "2026-12-16T10:00:00.123Z error [io.vessamoor.desktop:FileProvider] two\\nlines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::formatLogLine(entryAt(c.level, c.message)), c.line);
  }
}

TEST(Logger, JournalPriorities) {
  EXPECT_EQ(platform::journalPriority(LogLevel::debug), 7);
  EXPECT_EQ(platform::journalPriority(LogLevel::info), 6);
  EXPECT_EQ(platform::journalPriority(LogLevel::defaultLevel), 5);
  EXPECT_EQ(platform::journalPriority(LogLevel::error), 3);
}

TEST(Logger, CaptureSeesEveryEntryFromManyThreadsAndRestoresPrevious) {
  platform::Logger logger("sub", "cat");
  {
    platform::ScopedLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger] {
        for (int i = 0; i < 100; ++i) logger.info("x");
      });
    }
    for (auto& th : threads) th.join();
    logger.error("boom");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 401u);
    EXPECT_EQ(entries.back().subsystem, "sub");
    EXPECT_EQ(entries.back().category, "cat");
    EXPECT_EQ(capture.messages(LogLevel::error), std::vector<std::string>{"boom"});
    {
      platform::ScopedLogCapture inner;
      logger.info("inner only");
      EXPECT_EQ(inner.messages().size(), 1u);
    }
    logger.info("outer again");
    EXPECT_EQ(capture.messages().back(), "outer again");
  }
}

// The real sink, in a child process whose standard error is a pipe.
std::string stderrOfChild(bool journal) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    if (journal) {
      struct stat st {};
      fstat(STDERR_FILENO, &st);
      std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      setenv("JOURNAL_STREAM", value.c_str(), 1);
    } else {
      setenv("JOURNAL_STREAM", "1:1", 1);  // another stream: no prefix
    }
    platform::Logger("s", "c").error("fault one");
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(Logger, StandardErrorLineWithAndWithoutJournal) {
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error \[s:c\] fault one\n)");
  auto plain = stderrOfChild(false);
  EXPECT_TRUE(std::regex_match(plain, line)) << plain;
  auto journal = stderrOfChild(true);
  ASSERT_TRUE(journal.starts_with("<3>")) << journal;
  EXPECT_TRUE(std::regex_match(journal.substr(3), line)) << journal;
}

}  // namespace
