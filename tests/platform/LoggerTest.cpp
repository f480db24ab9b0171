#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/log/Logger.h"
#include "tests/support/ScopedLogCapture.h"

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

// Every control character of a message is escaped, so that an entry stays one line and nothing
// in it reaches a terminal as a command; everything else is written as it is.
TEST(Logger, LineFormatEscapesEveryControlCharacter) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x1b[2Jcleared\a", R"(\x1b[2Jcleared\x07)"},
      {"del\x7f", R"(del\x7f)"},
      {"c1 \xc2\x9b"
       "31m",
       R"(c1 \xc2\x9b31m)"},  // U+009B, a terminal's one-byte CSI
      {"caf\xc3\xa9 \xc2\xa0 \\n stays", "caf\xc3\xa9 \xc2\xa0 \\n stays"},
  };
  const std::string prefix = "2026-12-16T10:00:00.123Z info [io.vessamoor.desktop:FileProvider] ";
  for (const auto& c : cases) {
    EXPECT_EQ(platform::formatLogLine(entryAt(LogLevel::info, c.message)), prefix + c.written)
        << c.written;
  }
}

TEST(Logger, ForeignTextIsEscapedAndCut) {
  const std::string limit(platform::kForeignTextLimit, 'x');
  const auto cut = [](std::size_t bytes) { return "\u2026 (" + std::to_string(bytes) + " bytes)"; };
  // Identifiers, file names and host messages of ordinary length reach the log whole.
  const std::string longName(1000, 'n');
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "id-42 caf\xc3\xa9", "id-42 caf\xc3\xa9"},
      {"controls", "a\nb\r\x1b[0m", R"(a\nb\r\x1b[0m)"},
      {"backslash", R"(a\nb)", R"(a\\nb)"},
      {"C1 control",
       "\xc2\x9b"
       "1m",
       R"(\xc2\x9b1m)"},
      {"not UTF-8", "a\xff\xc3(", R"(a\xff\xc3()"},
      {"a long name", longName, longName},
      {"at the limit", limit, limit},
      {"one byte more", limit + "y", limit + cut(limit.size() + 1)},
      // The cut never splits a character or an escape.
      {"character at the cut", limit.substr(1) + "\xc3\xa9",
       limit.substr(1) + cut(limit.size() + 1)},
      {"escape at the cut", limit.substr(1) + "\n", limit.substr(1) + cut(limit.size())},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::foreignText(c.text), c.shown) << c.name;
  EXPECT_EQ(platform::foreignText(std::string(100'000, '\n')).size(),
            platform::kForeignTextLimit + std::string("\u2026 (100000 bytes)").size());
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
    testsupport::ScopedLogCapture capture;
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
      testsupport::ScopedLogCapture inner;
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

// The syscall that process `pid` is blocked in, or -1.
long blockedSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// A signal that interrupts the write of a line, before any byte went out, does not lose it: the
// sink writes again. Standard error is a pipe that the test has filled, so the write blocks
// until the test reads.
TEST(Logger, ALineInterruptedByASignalIsStillWritten) {
  int out[2];
  int handled[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(handled), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  std::size_t filler = 0;
  for (char block[4096] = {}; ::write(out[1], block, sizeof block) > 0;) filler += sizeof block;
  for (char byte = 0; ::write(out[1], &byte, 1) == 1;) ++filler;
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

  static int handledWrite = -1;
  handledWrite = handled[1];
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) {
      const char byte = 1;
      [[maybe_unused]] auto ignored = ::write(handledWrite, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked write fails with EINTR
    ::sigaction(SIGUSR1, &action, nullptr);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    platform::Logger("s", "c").error("interrupted line");
    _exit(0);
  }
  ::close(out[1]);
  ::close(handled[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (blockedSyscall(pid) != SYS_write && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(blockedSyscall(pid), SYS_write);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  char byte = 0;
  ASSERT_EQ(::read(handled[0], &byte, 1), 1);  // the write was interrupted

  std::string written;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(handled[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GE(written.size(), filler);
  EXPECT_TRUE(written.substr(filler).ends_with(" error [s:c] interrupted line\n"))
      << written.substr(filler);
}

// The installed sink outlives static destruction: a thread that logs while the process exits
// never meets a destroyed one.
TEST(Logger, ThreadsThatLogDuringExitFindTheSinkAlive) {
  std::fflush(nullptr);  // the child's exit flushes what it inherited
  const pid_t pid = ::fork();
  if (pid == 0) {
    static std::atomic<bool> destroyed{false};
    static std::atomic<int> writes{0};
    struct ExitSink final : platform::LogSink {
      ~ExitSink() override {
        destroyed = true;
        // Gives the logging thread the chance to come back to a destroyed sink.
        for (int i = 0; i < 1000 && writes.load() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      void write(const platform::LogEntry&) override {
        if (destroyed) _exit(3);
        ++writes;
      }
    };
    platform::setLogSink(std::make_shared<ExitSink>());
    std::thread([] {
      for (;;) platform::Logger("s", "c").info("still here");
    }).detach();
    while (writes.load() == 0) std::this_thread::yield();
    writes = 1;
    std::exit(0);  // static destruction while the thread logs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
