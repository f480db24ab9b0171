// The system channel's parts on their own: the set of used ids, the line reader, the writer,
// the progress table and the quoting of foreign text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log/Logger.h"
#include "platform/systemchannel/ChannelFault.h"
#include "platform/systemchannel/internal/CallIdSet.h"
#include "platform/systemchannel/internal/ChannelWriter.h"
#include "platform/systemchannel/internal/InFlightCalls.h"
#include "platform/systemchannel/internal/LineReader.h"
#include "platform/systemchannel/internal/ProgressTable.h"
#include "tests/support/ChannelOutput.h"
#include "tests/support/PipedSpawn.h"

namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

TEST(CallIdSet, RefusesRepeatsAndStaysCompactForIdsInOrder) {
  fp::CallIdSet ids;
  for (std::int64_t id = 1; id <= 100000; ++id) ASSERT_TRUE(ids.insert(id));
  EXPECT_EQ(ids.runCount(), 1u);
  EXPECT_FALSE(ids.insert(1));
  EXPECT_FALSE(ids.insert(50000));
  EXPECT_FALSE(ids.insert(100000));
  // Gaps make runs, and filling a gap joins them again.
  EXPECT_TRUE(ids.insert(100002));
  EXPECT_TRUE(ids.insert(-5));
  EXPECT_EQ(ids.runCount(), 3u);
  EXPECT_TRUE(ids.insert(100001));
  EXPECT_EQ(ids.runCount(), 2u);
  for (std::int64_t id = -4; id <= 0; ++id) EXPECT_TRUE(ids.insert(id));
  EXPECT_EQ(ids.runCount(), 1u);
  EXPECT_FALSE(ids.insert(-5));
  EXPECT_FALSE(ids.insert(100002));
  EXPECT_TRUE(ids.insert(100003));
  // Ids in reverse and at the ends of the range.
  fp::CallIdSet reverse;
  for (std::int64_t id = 1000; id > 0; --id) ASSERT_TRUE(reverse.insert(id));
  EXPECT_EQ(reverse.runCount(), 1u);
  for (auto id :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_TRUE(reverse.insert(id));
    EXPECT_FALSE(reverse.insert(id));
  }
  EXPECT_EQ(reverse.runCount(), 3u);
}

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  void TearDown() override {
    if (writer.joinable()) writer.join();
    ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
  }
  // Writes `bytes` from a thread in pieces of `piece` bytes, then closes the pipe.
  void feed(std::string bytes, std::size_t piece) {
    writer = std::thread([this, bytes = std::move(bytes), piece] {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto part = std::string_view(bytes).substr(at, piece);
        ASSERT_EQ(::write(ends[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      ::close(ends[1]);
      ends[1] = -1;
    });
  }
  int ends[2] = {-1, -1};
  std::thread writer;
};

TEST_F(LineReaderTest, HandsOverLinesOfAnyLengthWithPaddingAfterThem) {
  const std::string longLine(3 << 20, 'x');
  feed("a\n\n" + longLine + "\nb\r\nunterminated", 1000);
  fp::LineReader reader(ends[0], 8 << 20);
  std::vector<std::string> lines;
  while (auto line = reader.next()) {
    ASSERT_FALSE(line->tooLong);
    lines.emplace_back(line->text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", longLine, "b\r"}));
  EXPECT_EQ(reader.unterminatedBytes(), 12u);
}

TEST_F(LineReaderTest, SkipsALineThatIsTooLongWithoutKeepingIt) {
  feed("short\n" + std::string(5000, 'y') + "\nnext\n" + std::string(5000, 'z'), 700);
  fp::LineReader reader(ends[0], 1024);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "short");
  auto skipped = reader.next();
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->tooLong);
  EXPECT_TRUE(skipped->text.empty());
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "next");
  EXPECT_FALSE(reader.next());
}

// The system calls a thread waits in: for input, and for a lock or a condition.
#ifdef SYS_poll
const std::vector<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
const std::vector<long> kPollCalls = {SYS_ppoll};
#endif
const std::vector<long> kFutexCalls = {SYS_futex};

// Waits until thread `tid` of this process is blocked in one of `calls`, as /proc shows it;
// false once `gaveUp` is set or after 30 s.
bool waitUntilBlockedIn(pid_t tid, const std::vector<long>& calls,
                        const std::atomic<bool>& gaveUp = false) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    if (std::find(calls.begin(), calls.end(), number) != calls.end()) return true;
    if (gaveUp || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Another holder of the input's open file description made it non-blocking (a system written
// for an event loop does so to its end of a pipe it shares): an empty read is no end. Each line
// comes only once the reader waits in poll for it.
TEST_F(LineReaderTest, WaitsForANonBlockingInputInsteadOfEndingAtAnEmptyRead) {
  {
    const platform::UniqueFd shared(::dup(ends[0]));
    ASSERT_EQ(::fcntl(shared.get(), F_SETFL, ::fcntl(shared.get(), F_GETFL) | O_NONBLOCK), 0);
  }
  const pid_t readerThread = ::gettid();
  std::atomic<bool> readerEnded{false};
  writer = std::thread([&] {
    for (std::string_view bytes : {"first\n", "second\nthi", "rd\n"}) {
      if (!waitUntilBlockedIn(readerThread, kPollCalls, readerEnded)) return;
      ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    if (!waitUntilBlockedIn(readerThread, kPollCalls, readerEnded)) return;
    ::close(ends[1]);
    ends[1] = -1;
  });
  fp::LineReader reader(ends[0], 1024);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.emplace_back(line->text);
  readerEnded = true;
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(reader.readError(), 0);  // the end, not a failure
}

TEST(ChannelWriter, WritesWholeLinesInOrderAndSurvivesAClosedReader) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  testsupport::ChannelOutput output(ends[0]);
  {
    // A small bound: writers wait.
    fp::ChannelWriter writer(platform::UniqueFd(ends[1]), {.lines = 4, .bytes = 1 << 20}, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        for (int n = 0; n < 200; ++n) {
          writer.writeLine(R"({"id":)" + std::to_string(t * 1000 + n) + R"(,"x":")" +
                           std::string(static_cast<std::size_t>(n * 10), 'x') + "\"}");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    writer.flush();
    EXPECT_FALSE(writer.broken());
    for (int t = 0; t < 4; ++t) {
      for (int n = 0; n < 200; ++n) ASSERT_TRUE(output.nextLine(t * 1000 + n, 5s)) << t << n;
    }
    EXPECT_TRUE(output.strayLines().empty());
    // The reader goes away: writes fail quietly and nobody waits for them (SIGPIPE is ignored
    // by the program; gtest's process has it at its default, so ignore it here too).
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    output.stop();
    for (int n = 0; n < 100; ++n) writer.writeLine(std::string(1000, 'z'));
    writer.flush();
    EXPECT_TRUE(writer.broken());
    std::signal(SIGPIPE, previous);
  }
}

// Lines made by the writer's threads and plain ones, long ones beyond what a pipe holds included,
// come whole and in the order given, from several writers at once.
TEST(ChannelWriter, LinesMadeLaterComeWholeAndInOrder) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  testsupport::ChannelOutput output(ends[0]);
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  {
    fp::ChannelWriter writer(platform::UniqueFd(ends[1]), {.lines = 64, .bytes = 1 << 20}, 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&writer, t] {
        for (int n = 0; n < kLines; ++n) {
          const auto id = std::to_string(t * 1000 + n);
          // Every seventh line is long: 200 kB, more than a pipe holds.
          const std::size_t length = n % 7 == 0 ? 200'000 : static_cast<std::size_t>(n);
          if (n % 2 == 0) {
            writer.writeLineLater(
                [id, length] {
                  return R"({"id":)" + id + R"(,"x":")" + std::string(length, 'm') + "\"}";
                },
                length + 20);
          } else {
            writer.writeLine(R"({"id":)" + id + R"(,"x":")" + std::string(length, 'p') + "\"}");
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    writer.flush();
    EXPECT_FALSE(writer.broken());
  }
  for (int t = 0; t < kWriters; ++t) {
    for (int n = 0; n < kLines; ++n) {
      const auto line = output.nextLine(t * 1000 + n, 5s);
      ASSERT_TRUE(line) << t << " " << n;
      const std::size_t length = n % 7 == 0 ? 200'000 : static_cast<std::size_t>(n);
      EXPECT_EQ(line->size(), length + std::to_string(t * 1000 + n).size() + 14);
    }
  }
  // Each writer's lines in the order it gave them.
  std::vector<int> last(kWriters, -1);
  for (const auto& line : output.lines()) {
    const int id = std::stoi(line.substr(6));
    EXPECT_GT(id % 1000, last[static_cast<std::size_t>(id / 1000)]) << id;
    last[static_cast<std::size_t>(id / 1000)] = id % 1000;
  }
  EXPECT_TRUE(output.strayLines().empty());
}

// {"id":<id>,"x":"xx…"} of `length` bytes in all (at least the frame's).
std::string paddedLine(int id, std::size_t length) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"x":")";
  line.append(length > line.size() + 2 ? length - line.size() - 2 : 0, 'x');
  return line + "\"}";
}

// A reader that does not read: what the writer takes stays within its bounds, by bytes as by
// lines (or is one line alone), and the callers beyond them wait. Once the reader reads, every
// line comes whole and in order. The pipe holds one page, less than any line, so that no line
// is written while the reader does not read.
TEST(ChannelWriter, AnUnreadOutputHoldsNoMoreThanTheBoundsAndAllComesOnceRead) {
  struct Case {
    const char* what;
    fp::ChannelWriter::Bounds bounds;
    std::vector<std::size_t> weights;
    bool madeLater;
    std::size_t taken;  // before the reader reads
  };
  const std::vector<Case> cases = {
      {"lines given whole, by bytes",
       {1000, 64 << 10},
       {20 << 10, 20 << 10, 20 << 10, 20 << 10, 8 << 10},
       false,
       3},
      {"lines made later, by the weight given",
       {1000, 64 << 10},
       {30 << 10, 30 << 10, 8 << 10, 8 << 10},
       true,
       2},
      {"a line heavier than the bound, alone", {1000, 64 << 10}, {200 << 10, 8 << 10}, true, 1},
      {"a line heavier than the bound, after others",
       {1000, 64 << 10},
       {8 << 10, 200 << 10, 8 << 10},
       false,
       1},
      {"by lines", {2, 64 << 10}, {8 << 10, 8 << 10, 8 << 10}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    std::unique_ptr<testsupport::ChannelOutput> output;
    {
      fp::ChannelWriter writer(platform::UniqueFd(ends[1]), c.bounds, 1);
      std::mutex mutex;
      std::condition_variable changed;
      std::size_t taken = 0;
      std::thread caller([&] {
        for (std::size_t n = 0; n < c.weights.size(); ++n) {
          auto line = paddedLine(static_cast<int>(n), c.weights[n] - 1);
          if (c.madeLater) {
            writer.writeLineLater([line] { return line; }, c.weights[n]);
          } else {
            writer.writeLine(std::move(line));
          }
          std::lock_guard lock(mutex);
          ++taken;
          changed.notify_all();
        }
      });
      {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return taken >= c.taken; }));
        // Shows that the caller waits at the bound.
        EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return taken > c.taken; }));
        std::size_t held = 0;
        for (std::size_t n = 0; n < taken; ++n) held += c.weights[n];
        EXPECT_TRUE(held <= c.bounds.bytes || taken == 1) << held;
      }
      output = std::make_unique<testsupport::ChannelOutput>(ends[0]);
      caller.join();
      writer.flush();
    }
    for (std::size_t n = 0; n < c.weights.size(); ++n) {
      const auto line = output->nextLine(static_cast<int>(n), 30s);
      ASSERT_TRUE(line) << n;
      EXPECT_EQ(*line, paddedLine(static_cast<int>(n), c.weights[n] - 1));
    }
    EXPECT_EQ(output->lines().size(), c.weights.size());
    EXPECT_TRUE(output->strayLines().empty());
  }
}

// Callers that wait for room are served in the order they came: a heavy line is not passed over
// for ever by light ones that would fit sooner.
TEST(ChannelWriter, CallersThatWaitForRoomAreServedInTheOrderTheyCame) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  std::unique_ptr<testsupport::ChannelOutput> output;
  {
    fp::ChannelWriter writer(platform::UniqueFd(ends[1]), {.lines = 1000, .bytes = 64 << 10}, 0);
    writer.writeLine(paddedLine(0, 40 << 10));  // takes most of the room; the pipe holds it back
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    auto give = [&](int id, std::size_t length) {
      writer.writeLine(paddedLine(id, length));
      std::lock_guard lock(mutex);
      order.push_back(id);
      changed.notify_all();
    };
    // The heavy line waits for the first to be written (nothing else takes the lock, so a wait
    // in a futex is that); the light ones come after it, and would fit at once.
    std::atomic<pid_t> heavyThread{0};
    std::thread heavy([&] {
      heavyThread = ::gettid();
      give(1, 60 << 10);
    });
    while (heavyThread == 0) std::this_thread::yield();
    EXPECT_TRUE(waitUntilBlockedIn(heavyThread, kFutexCalls));
    std::vector<std::thread> light;
    for (int id = 2; id <= 4; ++id) light.emplace_back([&, id] { give(id, 1 << 10); });
    {
      std::unique_lock lock(mutex);
      // Shows that none of them goes past the heavy line.
      EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return !order.empty(); }));
    }
    output = std::make_unique<testsupport::ChannelOutput>(ends[0]);
    heavy.join();
    for (auto& thread : light) thread.join();
  }
  for (int id = 0; id <= 4; ++id) EXPECT_TRUE(output->nextLine(id, 30s)) << id;
  // Written in the order taken: the heavy line right after the first.
  const auto lines = output->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], paddedLine(1, 60 << 10));
}

// The program's last step: what was queued, made later or not, reaches the reader whole and in
// order, and the process ends with the status given.
TEST(ChannelWriterDeathTest, FlushAndExitWritesEveryQueuedLineThenEnds) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EXIT(
      {
        fp::ChannelWriter writer(platform::UniqueFd(ends[1]), {.lines = 8, .bytes = 1 << 20}, 1);
        for (int n = 0; n < 200; ++n) {
          if (n % 2 == 0) {
            writer.writeLineLater([n] { return "line " + std::to_string(n); }, 10);
          } else {
            writer.writeLine("line " + std::to_string(n));
          }
        }
        writer.flushAndExit(3);
      },
      ::testing::ExitedWithCode(3), "");
  ::close(ends[1]);
  std::string expected;
  for (int n = 0; n < 200; ++n) expected += "line " + std::to_string(n) + "\n";
  std::string written(expected.size() + 1, '\0');  // the whole of it fits in the pipe
  const ssize_t count = ::read(ends[0], written.data(), written.size());
  ::close(ends[0]);
  ASSERT_GE(count, 0);
  written.resize(static_cast<std::size_t>(count));
  EXPECT_EQ(written, expected);
}

// At the exit's deadline a write of a long line is under way (the pipe holds a sixteenth of it).
// A reader that reads only after the deadline gets that line whole (the process waits for it)
// and nothing of the lines not begun; one that never reads cannot hold the process: it ends after
// the time given to finish, with the line cut short.
TEST(ChannelWriterDeathTest, AtTheExitDeadlineTheWriteUnderWayIsGivenTimeToFinish) {
  struct Case {
    const char* name;
    fp::WriterExitTimes exitTimes;
    bool readsAfterTheDeadline;
  };
  const Case cases[] = {
      {"a reader that reads after the deadline", {.flush = 100ms, .finish = 60s}, true},
      {"a reader that never reads", {.flush = 100ms, .finish = 100ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string first = paddedLine(1, 100);
    const std::string longLine = paddedLine(2, 1 << 20);  // far more than the pipe holds
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      fp::ChannelWriter writer(platform::UniqueFd(ends[1]), {.lines = 8, .bytes = 8 << 20}, 1,
                               c.exitTimes);
      writer.writeLine(first);
      writer.writeLineLater([&] { return longLine; }, longLine.size() + 1);
      writer.writeLine(paddedLine(3, 100));
      // The deadline counts from here: only once the long line's write is under way (the pipe
      // takes no more), however slowly this child runs.
      for (pollfd room{ends[1], POLLOUT, 0}; ::poll(&room, 1, 0) != 0;) {
        std::this_thread::sleep_for(1ms);
      }
      writer.flushAndExit(3);
    }
    ::close(ends[1]);
    if (c.readsAfterTheDeadline) {
      // Shows that the process does not end at its deadline while a line is half written.
      EXPECT_FALSE(testsupport::waitForChild(child, 1s));
    } else {
      EXPECT_EQ(testsupport::waitForChild(child, 60s), 3);
    }
    std::string written;
    char buffer[65536];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      written.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    if (c.readsAfterTheDeadline) {
      EXPECT_EQ(testsupport::waitForChild(child, 60s), 3);
      EXPECT_EQ(written.size(), first.size() + longLine.size() + 2);
      EXPECT_TRUE(written == first + "\n" + longLine + "\n")
          << written.substr(0, 80) << " ... "
          << written.substr(written.size() - std::min<std::size_t>(written.size(), 80));
    } else {
      // What the pipe took: the first line whole, then the long line's start, no line feed.
      ASSERT_GT(written.size(), first.size() + 1);
      EXPECT_LT(written.size(), first.size() + 1 + longLine.size());
      EXPECT_EQ(written.substr(0, first.size() + 1), first + "\n");
      EXPECT_EQ(written.substr(first.size() + 1),
                longLine.substr(0, written.size() - first.size() - 1));
    }
  }
}

TEST(ProgressTable, KeepsCallsInFlightAndTheLastFinishedOnes) {
  fp::ProgressTable table(100);
  auto inFlight = table.add(-1);
  for (std::int64_t id = 0; id < 10000; ++id) {
    table.add(id)->set(platform::Progress(1));
    table.finish(id);
  }
  // The finished calls beyond the kept ones are forgotten at the next look-up.
  EXPECT_TRUE(table.find(-1));
  // Nothing else: the call in flight and the last hundred finished ones.
  for (std::int64_t id = 0; id < 10000; ++id) {
    ASSERT_EQ(table.find(id) != nullptr, id >= 9900) << id;
  }
  EXPECT_TRUE(table.find(9999));
  EXPECT_TRUE(table.find(9900));
  EXPECT_FALSE(table.find(9899));
  // A waiter gets the progress once it is set, from another thread.
  std::thread setter([&] { inFlight->set(platform::Progress(5)); });
  EXPECT_EQ(table.find(-1)->wait().totalUnitCount(), 5);
  setter.join();
}

// At the bound, places are refused until one is free again, and the reader is woken then: once
// for the answers that come until it takes a place, not once per answer.
TEST(InFlightCalls, RefusesAtTheBoundAndWakesTheReaderOnceAPlaceIsFree) {
  fp::InFlightCalls calls(8);
  auto readerWoken = [&] {
    pollfd freed{calls.placesFreed(), POLLIN, 0};
    return ::poll(&freed, 1, 0) == 1;
  };
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(calls.tryAcquire()) << n;
  EXPECT_FALSE(calls.tryAcquire());
  EXPECT_FALSE(readerWoken());
  calls.release();  // 7 in flight: a place is free
  EXPECT_TRUE(readerWoken());
  calls.release();  // 6: still the one wake-up to take
  EXPECT_TRUE(calls.tryAcquire());
  EXPECT_FALSE(readerWoken());
  // Below the bound, places come and go without waking anybody.
  EXPECT_TRUE(calls.tryAcquire());  // 8 again
  calls.release();
  EXPECT_FALSE(readerWoken());
  EXPECT_TRUE(calls.tryAcquire());
  EXPECT_FALSE(calls.tryAcquire());
  EXPECT_FALSE(readerWoken());
  // Answers on other threads: the reader, waiting in poll, is woken.
  std::vector<std::thread> answers;
  for (int n = 0; n < 8; ++n) answers.emplace_back([&] { calls.release(); });
  pollfd freed{calls.placesFreed(), POLLIN, 0};
  EXPECT_EQ(::poll(&freed, 1, 30'000), 1);
  for (auto& answer : answers) answer.join();
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(calls.tryAcquire()) << n;
}

TEST(ChannelFault, QuotesForeignTextShortAndOnOneLine) {
  EXPECT_EQ(fp::quotedForFault("plain"), "\"plain\"");
  const auto quoted = fp::quotedForFault("a\nb" + std::string(100000, 'x'));
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  // The cut and its note, whatever came.
  EXPECT_LT(quoted.size(), platform::kForeignTextLimit + 40);
}

}  // namespace
