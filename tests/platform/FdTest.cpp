// The descriptor helpers: the write-everything loops, mkdir -p, opening a regular file only and
// reading one whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd/Folders.h"
#include "platform/fd/RegularFile.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WholeFile.h"
#include "platform/fd/WriteAll.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Reads everything until end of stream, pausing `pause` after each of the first `pausedReads`
// reads of at most `chunk` bytes.
std::string readAll(int fd, std::size_t chunk = 65536, int pausedReads = 0,
                    std::chrono::milliseconds pause = 0ms) {
  std::string all;
  std::vector<char> buffer(chunk);
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    all.append(buffer.data(), static_cast<std::size_t>(n));
    if (pausedReads-- > 0) std::this_thread::sleep_for(pause);
  }
  return all;
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  const std::string text = pattern(3 << 20);  // far more than a pipe holds: many short writes
  std::string received;
  std::thread readThread([&] { received = readAll(reader.get(), 4096); });
  EXPECT_EQ(platform::writeAll(writer.get(), text), 0);
  writer.close();
  readThread.join();
  EXPECT_EQ(received, text);
  EXPECT_EQ(platform::writeAll(-1, ""), 0);  // nothing to write: no system call
}

TEST(WriteAll, AnswersTheErrorOfAFailedWrite) {
  // Blocked here, so that writing to a pipe without a reader fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd writer(fds[1]);
  EXPECT_EQ(platform::writeAll(writer.get(), "x"), EPIPE);
  EXPECT_EQ(platform::writeAll(-1, "x"), EBADF);
  // Take the pending signal before unblocking it.
  timespec none{};
  ::sigtimedwait(&pipeSignal, nullptr, &none);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A pipe made non-blocking by someone else: writeAll gives up when it is full, writeAllWaiting
// waits for the reader.
TEST(WriteAll, TheWaitingFormWaitsForAFullNonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  const std::string text = pattern(1 << 20);  // more than the pipe holds
  EXPECT_EQ(platform::writeAll(writer.get(), text), EAGAIN);
  const std::string held = readAll(reader.get(), 4096);  // what went in before it gave up
  std::string received;
  std::thread readThread([&] {
    // Waits for the writer's bytes despite O_NONBLOCK: poll, then read until the end.
    for (;;) {
      pollfd readable{reader.get(), POLLIN, 0};
      ::poll(&readable, 1, -1);
      char buffer[4096];
      const ssize_t count = ::read(reader.get(), buffer, sizeof buffer);
      if (count == 0) return;
      if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  EXPECT_EQ(platform::writeAllWaiting(writer.get(), text), 0);
  writer.close();
  readThread.join();
  EXPECT_EQ(received, text);
  EXPECT_EQ(held, text.substr(0, held.size()));
}

TEST(SendAll, WritesEveryByteWhileThePeerKeepsReading) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The whole transfer takes longer than the stall limit; no single wait does.
  const std::string text = pattern(4 << 20);
  std::string received;
  std::thread readThread([&] { received = readAll(theirs.get(), 65536, 6, 250ms); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::sendAll(ours.get(), text, 1s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ::shutdown(ours.get(), SHUT_WR);
  readThread.join();
  EXPECT_EQ(received, text);
}

TEST(SendAll, APeerThatStopsReadingOrLeavesEndsTheWrite) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const std::string text = pattern(8 << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::sendAll(ours.get(), text, 200ms), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Gone: an error, and no SIGPIPE (which would end this test program).
  theirs.close();
  const int failure = platform::sendAll(ours.get(), text, 200ms);
  EXPECT_TRUE(failure == EPIPE || failure == ECONNRESET) << failure;
}

// The caller hears when the send is about to wait for room, and only then: here it drains the
// peer's side, as a caller whose peer waits for it would.
TEST(SendAll, TellsTheCallerBeforeWaitingForRoom) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  int waits = 0;
  EXPECT_EQ(platform::sendAll(ours.get(), "fits at once", 1s, [&] { ++waits; }), 0);
  EXPECT_EQ(waits, 0);

  const std::string text = pattern(4 << 20);  // far more than the socket holds
  std::string received;
  std::thread readThread;
  EXPECT_EQ(platform::sendAll(ours.get(), text, 30s,
                              [&] {
                                if (waits++ == 0) {
                                  readThread = std::thread(
                                      [&] { received = readAll(theirs.get(), 65536, 0, 0ms); });
                                }
                              }),
            0);
  EXPECT_GE(waits, 1);
  ::shutdown(ours.get(), SHUT_WR);
  readThread.join();
  EXPECT_EQ(received, "fits at once" + text);
}

TEST(MakeFolders, MakesEveryMissingFolderWithTheMode) {
  testsupport::TempDir tmp;
  const mode_t previousMask = ::umask(022);
  auto modeOf = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(platform::makeFolders(tmp / "a/b/c", 0700));
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / made), 0700u) << made;
  ASSERT_TRUE(platform::makeFolders(tmp / "a/b/d/", 0777));
  EXPECT_EQ(modeOf(tmp / "a/b/d"), 0755u);  // less the umask
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);    // what exists stays as it is
  EXPECT_TRUE(platform::makeFolders(tmp / "a/b/c", 0700));
  std::filesystem::create_directory_symlink(tmp / "a", tmp / "link");
  EXPECT_TRUE(platform::makeFolders(tmp / "link/b/e", 0700));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/e"));
  ::umask(previousMask);
}

TEST(MakeFolders, SomethingElseInTheWayFails) {
  testsupport::TempDir tmp;
  testsupport::writeFile(tmp / "file", "x");
  for (const char* path : {"file", "file/below", "file/below/deeper"}) {
    errno = 0;
    EXPECT_FALSE(platform::makeFolders(tmp / path, 0700)) << path;
    EXPECT_EQ(errno, ENOTDIR) << path;
  }
  ASSERT_EQ(::chmod((tmp / "file").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "closed");
  ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root may write anywhere
    errno = 0;
    EXPECT_FALSE(platform::makeFolders(tmp / "closed/inside", 0700));
    EXPECT_EQ(errno, EACCES);
  }
  ::chmod((tmp / "closed").c_str(), 0700);
}

// Processes and threads that make the same folders at once all succeed.
TEST(MakeFolders, ConcurrentMakersAllSucceed) {
  testsupport::TempDir tmp;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<int> made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      made[static_cast<std::size_t>(i)] = platform::makeFolders(tmp / "x/y/z/w", 0700) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, std::vector<int>(kThreads, 1));
}

// Only a regular file is opened, and nothing else holds the caller: a FIFO that nobody writes is
// refused at once (a blocking open would wait for a writer for good).
TEST(OpenRegularFile, OpensARegularFileAndRefusesEveryOtherKindAtOnce) {
  testsupport::TempDir tmp;
  testsupport::writeFile(tmp / "file", "contents");
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const testsupport::FakeHostApp socket(tmp / "socket");  // any listening socket will do

  const struct {
    std::filesystem::path path;
    int error;  // 0: opened
  } cases[] = {
      {tmp / "file", 0},        {tmp / "link", 0},         {tmp / "folder", EISDIR},
      {tmp / "fifo", EINVAL},   {"/dev/null", EINVAL},     {"/dev/zero", EINVAL},
      {tmp / "socket", EINVAL}, {tmp / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const UniqueFd file = platform::openRegularFile(c.path);
    if (c.error != 0) {
      EXPECT_FALSE(file);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_TRUE(file);
    EXPECT_EQ(::fcntl(file.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
    EXPECT_EQ(::fcntl(file.get(), F_GETFD), FD_CLOEXEC);
    char bytes[16];
    EXPECT_EQ(::read(file.get(), bytes, sizeof bytes), 8);
  }
}

// Opening some devices acts on them (a tape rewinds, a watchdog arms, a FIFO counts a reader):
// what is not a regular file is refused on its type alone, never opened. The kernel tells of
// every open of a watched file (inotify's IN_OPEN), so a refusal must leave no such event.
TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::vector<std::filesystem::path> specials = {tmp / "fifo"};
  // A device of its own (the null device's numbers), where this process may make one, so that
  // no other process's opens show; a file system mounted "nodev" refuses to open it anyway.
  if (::mknod((tmp / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    specials.push_back(tmp / "device");
  }
  std::filesystem::create_symlink(tmp / "fifo", tmp / "link to fifo");
  specials.push_back(tmp / "link to fifo");
  for (const auto& special : specials) {
    SCOPED_TRACE(special);
    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), special.c_str(), IN_OPEN), 0);
    errno = 0;
    EXPECT_FALSE(platform::openRegularFile(special));
    EXPECT_EQ(errno, EINVAL);
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch.get(), events, sizeof events);
    EXPECT_EQ(got, -1) << "it was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
}

// The whole file, its NUL bytes included, up to the bound and not a byte past it; what is no
// regular file is refused at once, never waited on (a FIFO that nobody writes would hold the
// reader for good).
TEST(ReadWholeFile, ReadsARegularFileWithinItsBoundAndRefusesTheRest) {
  testsupport::TempDir tmp;
  const std::string contents("with a \0 inside", 16);
  testsupport::writeFile(tmp / "file", contents);
  testsupport::writeFile(tmp / "empty", "");
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Sparse: past the bound, it would take its whole size in memory were it read.
  testsupport::writeFile(tmp / "huge", "");
  std::filesystem::resize_file(tmp / "huge", std::uintmax_t{64} << 30);

  const struct {
    std::filesystem::path path;
    std::size_t maxBytes;
    int error;  // 0: read
    std::string bytes;
  } cases[] = {
      {tmp / "file", 16, 0, contents},
      {tmp / "link", 1000, 0, contents},
      {tmp / "empty", 0, 0, ""},
      {tmp / "file", 15, EFBIG, ""},
      {tmp / "huge", std::size_t{1} << 30, EFBIG, ""},
      {tmp / "missing", 1000, ENOENT, ""},
      {tmp / "folder", 1000, EISDIR, ""},
      {tmp / "fifo", 1000, EINVAL, ""},
      {"/dev/zero", 1000, EINVAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " within " + std::to_string(c.maxBytes));
    const platform::WholeFile file = platform::readWholeFile(c.path, c.maxBytes);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.bytes, c.bytes);
  }
}

// A size is no promise: what the file holds past the size it had at the open is read too (here a
// file of /proc, whose size says 0), and counts against the bound.
TEST(ReadWholeFile, ReadsPastTheSizeAtTheOpenWithinTheBound) {
  const std::filesystem::path status = "/proc/self/status";
  ASSERT_EQ(std::filesystem::file_size(status), 0u);
  const platform::WholeFile whole = platform::readWholeFile(status);
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(whole.bytes.rfind("Name:", 0), 0u) << whole.bytes;
  EXPECT_NE(whole.bytes.find("\nPid:"), std::string::npos);
  const platform::WholeFile bounded = platform::readWholeFile(status, 16);
  EXPECT_EQ(bounded.error, EFBIG);
  EXPECT_EQ(bounded.bytes, "");
}

// Room for a parser that reads past the end of its input is reserved with the file.
TEST(ReadWholeFile, ReservesTheSpareCapacityAsked) {
  testsupport::TempDir tmp;
  testsupport::writeFile(tmp / "file", std::string(1000, 'x'));
  const platform::WholeFile file = platform::readWholeFile(tmp / "file", 1000, 64);
  ASSERT_EQ(file.error, 0);
  EXPECT_EQ(file.bytes, std::string(1000, 'x'));
  EXPECT_GE(file.bytes.capacity(), 1064u);
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  int raw = -1;
  {
    UniqueFd owner(fds[0]);
    raw = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), 0);  // still open after its former owner went
  EXPECT_EQ(::close(raw), 0);
}

}  // namespace
