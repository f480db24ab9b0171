/*
 * Runs a fault-injecting host on one background thread: the constructor listens and starts run(),
 * which polls an eventfd, the listener and each connection, sends answers that came due or were
 * released, accepts, and reads request lines that it hands to decide_ and carries out through
 * act(). Connections, held answers, the listener and listenAgainAt_ belong to that thread, while
 * counters, disruptions, released keys and the listening and stopping flags sit under mutex_ and
 * are signalled through changed_. Connections and held answers are matched by serial, because a
 * close erases its Connection while callers may still hold a reference. A close with a down time
 * drops the listener, and run() calls listen() again once the time has passed.
 */
#include "tests/support/FaultyHostApp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/error/Error.h"
#include "platform/fd/WriteAll.h"

namespace testsupport {

namespace {

// Only an extension that stopped reading for good makes a write give up.
constexpr std::chrono::milliseconds kWriteStallLimit{60'000};
// Size of the stack buffer for one read; a longer burst is read across several passes of run().
constexpr std::size_t kReadBytes = 65536;

}  // namespace

// serial starts at 1 and only grows, so it still identifies a connection after its entry was
// erased; pending holds the bytes of a request line whose line feed has not arrived yet.
struct FaultyHostApp::Connection {
  int fd;
  std::uint64_t serial;
  std::string pending;
};

// An answer that waits: for its time (answerLate) or for its key (answerWhenReleased).
struct FaultyHostApp::Pending {
  // due is set for answerLate; for answerWhenReleased it stays empty and key decides instead.
  std::uint64_t connection;
  std::optional<Clock::time_point> due;
  std::string key;
  std::vector<std::string> lines;
};

// listen() runs before the thread starts, so a test that connects right after construction finds
// the socket; a failure there throws out of the constructor before any thread exists.
FaultyHostApp::FaultyHostApp(std::filesystem::path socketPath, HostDecision decide)
    : socketPath_(std::move(socketPath)), decide_(std::move(decide)) {
  wakeEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen();
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and then the eventfd is written, so a run() blocked in poll
// wakes, sees the flag and returns before join.
FaultyHostApp::~FaultyHostApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  // The thread is joined by now, so connections_ and listener_ can be touched from here.
  for (auto& connection : connections_) ::close(connection->fd);
  stopListening();
  ::close(wakeEvent_);
}

// Keys are only collected here; the serving thread matches them against held answers on its next
// pass.
void FaultyHostApp::release(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    released_.push_back(key);
  }
  wake();
}

std::vector<FaultyHostApp::Disruption> FaultyHostApp::disruptions() const {
  std::lock_guard lock(mutex_);
  return disruptions_;
}

std::size_t FaultyHostApp::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FaultyHostApp::requestsRead() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FaultyHostApp::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate form returns whether requests_ reached count, so a wake-up without progress
  // keeps waiting.
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

bool FaultyHostApp::waitUntilListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return listening_; });
}

void FaultyHostApp::wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable and ends the poll in run().
  [[maybe_unused]] auto written = ::write(wakeEvent_, &one, sizeof one);
}

void FaultyHostApp::listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  // sun_path also needs room for the terminating zero that the zeroed address supplies.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  std::error_code ignored;
  // bind fails on an existing file, so a socket file left from an earlier listener is removed
  // first.
  std::filesystem::remove(socketPath_, ignored);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + platform::systemErrorText(errno));
  }
  std::lock_guard lock(mutex_);
  listening_ = true;
  changed_.notify_all();
}

void FaultyHostApp::stopListening() {
  {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }
  // listening_ is cleared even when no listener is open, so waiters always see the stopped state.
  if (listener_ < 0) return;
  ::close(listener_);
  listener_ = -1;
  std::error_code ignored;
  std::filesystem::remove(socketPath_, ignored);
}

void FaultyHostApp::run() {
  std::uint64_t nextSerial = 1;
  for (;;) {
    std::vector<pollfd> waiting{{wakeEvent_, POLLIN, 0}};
    if (listener_ >= 0) waiting.push_back({listener_, POLLIN, 0});
    const std::size_t firstConnection = waiting.size();
    std::vector<std::uint64_t> polled;  // serials, in the order of `waiting`
    for (const auto& connection : connections_) {
      waiting.push_back({connection->fd, POLLIN, 0});
      polled.push_back(connection->serial);
    }

    // The poll time-out runs to the earliest of the relisten time and every due answer; keyed
    // answers have no time and only the eventfd wakes for them.
    std::optional<Clock::time_point> next = listenAgainAt_;
    for (const auto& pending : pending_) {
      if (pending.due && (!next || *pending.due < *next)) next = pending.due;
    }
    int timeout = -1;
    if (next) {
      // Rounded up so poll never wakes early: 2.3 ms left gives 3; a time already past gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;

    std::vector<std::string> released;
    {
      std::lock_guard lock(mutex_);
      // Checked after every poll, whatever woke it, so a stop is seen on the first wake-up.
      if (stopping_) return;
      released.swap(released_);
    }
    std::uint64_t drained;
    // Resets the eventfd counter; with nothing written, the non-blocking read fails and is
    // ignored.
    [[maybe_unused]] auto got = ::read(wakeEvent_, &drained, sizeof drained);

    const auto now = Clock::now();
    if (listenAgainAt_ && *listenAgainAt_ <= now) {
      listenAgainAt_.reset();
      listen();
    }
    // Answers that are due, in the order they were held.
    std::vector<Pending> ready;
    // A keyed answer matches any released key equal to its own, so one release frees every answer
    // held under it; keys that match nothing are dropped with released.
    std::erase_if(pending_, [&](Pending& pending) {
      const bool due = (pending.due && *pending.due <= now) ||
                       (!pending.due &&
                        std::find(released.begin(), released.end(), pending.key) != released.end());
      if (due) ready.push_back(std::move(pending));
      return due;
    });
    for (auto& answer : ready) {
      auto connection = std::find_if(connections_.begin(), connections_.end(),
                                     [&](const auto& c) { return c->serial == answer.connection; });
      if (connection == connections_.end()) continue;  // closed meanwhile
      act(**connection, HostAction::answer(std::move(answer.lines)));
    }

    // firstConnection > 1 means the listener was polled at index 1; listener_ may have been closed
    // since by a close with a down time, or reopened this pass and not polled.
    if (listener_ >= 0 && firstConnection > 1 && (waiting[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections_.push_back(std::make_unique<Connection>(Connection{fd, nextSerial++, {}}));
        std::lock_guard lock(mutex_);
        ++accepted_;
        for (auto& disruption : disruptions_) {
          // Every close still waiting for an accept gets this accept's time.
          if (!disruption.nextAccepted) disruption.nextAccepted = Clock::now();
        }
      }
    }
    // By serial: answering or acting may have closed connections since the poll.
    std::vector<std::uint64_t> readable;
    for (std::size_t i = firstConnection; i < waiting.size(); ++i) {
      // Any revents counts, hang-ups and errors too: the read then returns 0 or fails and the
      // connection is dropped.
      if (waiting[i].revents != 0) readable.push_back(polled[i - firstConnection]);
    }
    for (const auto serial : readable) {
      auto found = std::find_if(connections_.begin(), connections_.end(),
                                [&](const auto& c) { return c->serial == serial; });
      if (found == connections_.end()) continue;
      // readRequests may itself have closed this connection through act, so it is looked up again
      // before it is closed here.
      if (!readRequests(**found)) {
        // The extension closed its end: not a fault of ours.
        auto again = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const auto& c) { return c->serial == serial; });
        if (again != connections_.end()) {
          ::close((*again)->fd);
          connections_.erase(again);
        }
      }
    }
  }
}

bool FaultyHostApp::readRequests(Connection& connection) {
  char buffer[kReadBytes];
  const ssize_t count = ::read(connection.fd, buffer, sizeof buffer);
  // Interrupted before any byte: nothing is lost, the next poll tries again.
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  connection.pending.append(buffer, static_cast<std::size_t>(count));
  const std::uint64_t serial = connection.serial;
  std::size_t start = 0;
  // For "a\nb" the request "a" is handled, start becomes 2, and "b" stays in pending for the next
  // read.
  for (std::size_t newline; (newline = connection.pending.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    const std::string request = connection.pending.substr(start, newline - start);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      changed_.notify_all();
    }
    act(connection, decide_(request));
    // A close drops the lines that came after the one that caused it.
    const bool open = std::any_of(connections_.begin(), connections_.end(),
                                  [&](const auto& c) { return c->serial == serial; });
    // The close erased the Connection this reference names, so the loop returns without touching
    // it again.
    if (!open) return true;
  }
  connection.pending.erase(0, start);
  return true;
}

void FaultyHostApp::act(Connection& connection, HostAction action) {
  std::string bytes;
  for (const auto& line : action.lines) {
    bytes += line;
    bytes.push_back('\n');
  }
  switch (action.kind) {
    case HostAction::Kind::answer:
      // An empty list writes nothing and leaves the request unanswered; a failed send closes
      // without a down time.
      if (!bytes.empty() && platform::sendAll(connection.fd, bytes, kWriteStallLimit) != 0) {
        closeConnection(connection, std::nullopt);
      }
      return;
    case HostAction::Kind::answerLate:
      pending_.push_back(
          {connection.serial, Clock::now() + action.delay, {}, std::move(action.lines)});
      return;
    case HostAction::Kind::answerWhenReleased:
      pending_.push_back({connection.serial, std::nullopt, action.key, std::move(action.lines)});
      return;
    case HostAction::Kind::dieMidLine: {
      // For a 9-byte line the first 4 bytes go out; a 1-byte line gives nothing to send, only the
      // close.
      const std::string half = action.lines.empty()
                                   ? std::string()
                                   : action.lines[0].substr(0, action.lines[0].size() / 2);
      if (!half.empty()) (void)platform::sendAll(connection.fd, half, kWriteStallLimit);
      closeConnection(connection, action.downTime);
      return;
    }
    case HostAction::Kind::closeAfter:
      if (!bytes.empty()) (void)platform::sendAll(connection.fd, bytes, kWriteStallLimit);
      closeConnection(connection, action.downTime);
      return;
  }
}

void FaultyHostApp::closeConnection(Connection& connection,
                                    const std::optional<std::chrono::milliseconds>& down) {
  {
    std::lock_guard lock(mutex_);
    disruptions_.push_back({Clock::now(), std::nullopt});
    // Set before the descriptor is closed, so a test that sees the close and then calls
    // waitUntilListening finds the host down.
    if (down) listening_ = false;  // before the close, so that a waiter never misses it
  }
  // Copied first, because erasing from connections_ destroys the object that connection refers to.
  const std::uint64_t serial = connection.serial;
  ::close(connection.fd);
  // Answers held for this connection are dropped, so a release for them is ignored.
  std::erase_if(pending_, [&](const Pending& pending) { return pending.connection == serial; });
  std::erase_if(connections_, [&](const auto& c) { return c->serial == serial; });
  if (down) {
    stopListening();
    // run() reopens the listener at this time, on a new socket at the same path.
    listenAgainAt_ = Clock::now() + *down;
  }
}

}  // namespace testsupport
