/*
 * A fake host app stands in for the real one on a Unix stream socket, with a line-based connection
 * type for tests that talk to it directly. After serve, a loop thread polls a wake eventfd, the
 * listener and each accepted connection. It reads newline-ended requests, and for each one asks
 * the HostDecision whether to answer now, hold the answer until a time or a released key, or
 * disrupt the connection. A disruption sends half a line or some whole lines, closes the
 * connection, and can stop listening for a down time before the socket is bound again. Counters,
 * released keys, disruptions, listening_ and stopping_ are shared with test threads under mutex_.
 * The loop thread uses connections_, pending_ and listenAgainAt_ without the lock.
 */
#include "tests/support/FakeHostApp.h"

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
constexpr std::chrono::milliseconds kWriteStallLimit = 60s;
// The size of each read into the stack buffer in readRequests.
constexpr std::size_t kReadBytes = 65536;

// Waits until `descriptor` is readable (or closed); false after `timeout`.
bool waitReadable(int descriptor, std::chrono::milliseconds timeout) {
  pollfd entry{descriptor, POLLIN, 0};
  for (;;) {
    // EINTR retries with the full timeout. A timeout, an error or a zero timeout with nothing
    // ready all answer false.
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

std::filesystem::path hostSocketPath(const std::filesystem::path& root) {
  // The socket sits at root/<app group identifier>/backend.sock.
  return root / vessamoor::kAppGroupIdentifier / "backend.sock";
}

platform::UniqueFd listenOnUnixSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path needs room for a terminating NUL. The address was zeroed, so the copy is terminated.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, text.data(), text.size());
  std::error_code ignored;
  // Errors are ignored here. A stale socket file left behind would make bind fail, so it is
  // removed first, and any real failure surfaces at bind.
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::remove(path, ignored);
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    throw std::runtime_error("cannot listen at " + text + ": " + platform::systemErrorText(errno));
  }
  return listener;
}

// ---- FakeHostConnection ----

FakeHostConnection::~FakeHostConnection() {
  close();
}

FakeHostConnection::FakeHostConnection(FakeHostConnection&& other) noexcept
    : descriptor_(other.descriptor_), pending_(std::move(other.pending_)) {
  // The moved-from object gets -1, so its destructor does not close the descriptor it gave away.
  other.descriptor_ = -1;
}

std::optional<std::string> FakeHostConnection::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Complete lines already buffered are answered without touching the descriptor.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // None when closed, when the deadline has passed, or when nothing arrives in time. A buffered
    // partial line is kept for the next call.
    if (descriptor_ < 0 || left.count() < 0 || !waitReadable(descriptor_, left)) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<std::string> FakeHostConnection::readLines(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    // Each line gets the whole timeout again, so the total wait can reach count times timeout.
    auto line = readLine(timeout);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

bool FakeHostConnection::write(std::string_view bytes) {
  // A zero from sendAll is success. A reader that stalls for kWriteStallLimit makes it fail.
  return platform::sendAll(descriptor_, bytes, kWriteStallLimit) == 0;
}

bool FakeHostConnection::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  return write(bytes);
}

bool FakeHostConnection::waitForEndOfStream(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (descriptor_ < 0 || left.count() < 0 || !waitReadable(descriptor_, left)) return false;
    char buffer[4096];
    ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Incoming data is discarded until end of file. A read error also counts as the end.
    if (count <= 0) return true;
  }
}

void FakeHostConnection::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

// ---- FakeHostApp ----

struct FakeHostApp::Connection {
  platform::UniqueFd fd;
  // A serial is never reused, so a connection can be looked up again after others were erased.
  std::uint64_t serial;
  std::string pending;
};

// An answer that waits: for its time (answerLate) or for its key (answerWhenReleased).
struct FakeHostApp::Pending {
  std::uint64_t connection;
  // Set for answerLate; empty for answerWhenReleased, which matches on `key` instead.
  std::optional<Clock::time_point> due;
  std::string key;
  std::vector<std::string> lines;
};

FakeHostApp::FakeHostApp(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), wakeEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  listen();
}

FakeHostApp::~FakeHostApp() {
  // A thread exists only after serve. stopping_ is set under the lock before the wake, so the loop
  // sees it when poll returns.
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  // The connections close before the listener and its socket file go.
  connections_.clear();
  stopListening();
}

void FakeHostApp::listen() {
  listener_ = listenOnUnixSocket(socketPath_);
  std::lock_guard lock(mutex_);
  // Set only after bind and listen succeeded, so a waiter never connects to a socket that is not
  // there yet.
  listening_ = true;
  changed_.notify_all();
}

void FakeHostApp::stopListening() {
  {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }
  // listening_ is cleared even when no listener is open.
  if (!listener_) return;
  listener_.close();
  std::error_code ignored;
  std::filesystem::remove(socketPath_, ignored);
}

std::optional<FakeHostConnection> FakeHostApp::accept(std::chrono::milliseconds timeout) {
  // Used by tests that accept connections themselves rather than through serve's loop.
  if (!listener_ || !waitReadable(listener_.get(), timeout)) return std::nullopt;
  int descriptor = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  return FakeHostConnection(descriptor);
}

void FakeHostApp::serve(HostDecision decide) {
  decide_ = std::move(decide);
  // The decision is stored before the thread starts, so the loop never sees it empty.
  thread_ = std::thread([this] { run(); });
}

void FakeHostApp::answerWith(
    std::function<std::vector<std::string>(const std::string& request)> reply) {
  // Every request is answered at once with the lines from `reply`.
  serve([reply = std::move(reply)](const std::string& request) {
    return HostAction::answer(reply(request));
  });
}

void FakeHostApp::release(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Keys are handed to the loop thread, which matches them against held answers on its next
    // round.
    released_.push_back(key);
  }
  wake();
}

std::vector<FakeHostApp::Disruption> FakeHostApp::disruptions() const {
  std::lock_guard lock(mutex_);
  return disruptions_;
}

std::size_t FakeHostApp::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeHostApp::requestsRead() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHostApp::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

bool FakeHostApp::waitUntilListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return listening_; });
}

void FakeHostApp::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeEvent_.get(), &one, sizeof one);
}

bool FakeHostApp::isOpen(std::uint64_t serial) const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [&](const auto& c) { return c->serial == serial; });
}

void FakeHostApp::run() {
  std::uint64_t nextSerial = 1;
  for (;;) {
    // waiting[0] is always the wake event, and waiting[1] is the listener while one is open.
    // Connections follow, and polled[i - firstConnection] gives the serial of each.
    std::vector<pollfd> waiting{{wakeEvent_.get(), POLLIN, 0}};
    if (listener_) waiting.push_back({listener_.get(), POLLIN, 0});
    const std::size_t firstConnection = waiting.size();
    std::vector<std::uint64_t> polled;  // serials, in the order of `waiting`
    for (const auto& connection : connections_) {
      waiting.push_back({connection->fd.get(), POLLIN, 0});
      polled.push_back(connection->serial);
    }

    // The poll waits until the earliest of the relisten time and the held answers' due times. For
    // example, a due time 2.3 ms away waits 3 ms (ceil), one already passed waits 0, and none at
    // all waits forever (-1).
    std::optional<Clock::time_point> next = listenAgainAt_;
    for (const auto& pending : pending_) {
      if (pending.due && (!next || *pending.due < *next)) next = pending.due;
    }
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    // A poll failure other than EINTR ends the loop for good.
    if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;

    std::vector<std::string> released;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Keys are taken once per round. A key only frees answers already held at that moment; one
      // released before its answer is held matches nothing and is dropped.
      released.swap(released_);
    }
    if (waiting[0].revents != 0) {
      std::uint64_t drained;
      // Draining the counter makes the next poll block again.
      [[maybe_unused]] auto got = ::read(wakeEvent_.get(), &drained, sizeof drained);
    }

    const auto now = Clock::now();
    // After a down time, the socket is bound again on this thread.
    if (listenAgainAt_ && *listenAgainAt_ <= now) {
      listenAgainAt_.reset();
      listen();
    }
    // Answers that are due, in the order they were held.
    std::vector<Pending> ready;
    // erase_if keeps the rest in order, so due answers go out in the order they were held.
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

    // Accept only if the listener was polled this round and is still open, since answering above
    // may have stopped it.
    if (listener_ && firstConnection > 1 && (waiting[1].revents & POLLIN) != 0) {
      platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) {
        connections_.push_back(
            std::make_unique<Connection>(Connection{std::move(fd), nextSerial++, {}}));
        std::lock_guard lock(mutex_);
        ++accepted_;
        for (auto& disruption : disruptions_) {
          // Disruptions not yet followed by an accept get this accept's time, so a test can
          // measure how soon the extension reconnected.
          if (!disruption.nextAccepted) disruption.nextAccepted = Clock::now();
        }
      }
    }
    // By serial: answering or acting may have closed connections since the poll.
    std::vector<std::uint64_t> readable;
    for (std::size_t i = firstConnection; i < waiting.size(); ++i) {
      // Any event counts, including POLLHUP and POLLERR, because the read that follows reports the
      // end as 0 or an error.
      if (waiting[i].revents != 0) readable.push_back(polled[i - firstConnection]);
    }
    for (const auto serial : readable) {
      auto found = std::find_if(connections_.begin(), connections_.end(),
                                [&](const auto& c) { return c->serial == serial; });
      if (found == connections_.end()) continue;
      if (!readRequests(**found)) {
        // The extension closed its end: not a fault of ours.
        std::erase_if(connections_, [&](const auto& c) { return c->serial == serial; });
      }
    }
  }
}

bool FakeHostApp::readRequests(Connection& connection) {
  char buffer[kReadBytes];
  const ssize_t count = ::read(connection.fd.get(), buffer, sizeof buffer);
  // EINTR keeps the connection; the next round reads again.
  if (count < 0 && errno == EINTR) return true;
  // End of file or an error makes run erase the connection.
  if (count <= 0) return false;
  connection.pending.append(buffer, static_cast<std::size_t>(count));
  const std::uint64_t serial = connection.serial;
  std::string answers;
  std::size_t start = 0;
  for (std::size_t newline; (newline = connection.pending.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    // Each complete line is one request. It is counted, and waiters are woken, before the decision
    // runs.
    const std::string request = connection.pending.substr(start, newline - start);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      changed_.notify_all();
    }
    HostAction action = decide_(request);
    if (action.kind == HostAction::Kind::answer) {
      // Immediate answers are batched. Any other action flushes them first, so answers stay in
      // request order.
      for (const auto& line : action.lines) answers.append(line).push_back('\n');
      continue;
    }
    // A failed flush has already closed and erased the connection, and `connection` is no longer
    // valid. Returning true keeps run from erasing it again.
    if (!flush(connection, answers)) return true;
    act(connection, std::move(action));
    // A close drops the lines that came after the one that caused it.
    if (!isOpen(serial)) return true;
  }
  // A trailing partial request stays buffered for the next read.
  connection.pending.erase(0, start);
  flush(connection, answers);
  return true;
}

bool FakeHostApp::flush(Connection& connection, std::string& answers) {
  if (answers.empty()) return true;
  // A failed send closes the connection with no down time: the listener stays open.
  const bool sent = platform::sendAll(connection.fd.get(), answers, kWriteStallLimit) == 0;
  answers.clear();
  if (!sent) closeConnection(connection, std::nullopt);
  return sent;
}

void FakeHostApp::act(Connection& connection, HostAction action) {
  std::string bytes;
  for (const auto& line : action.lines) bytes.append(line).push_back('\n');
  switch (action.kind) {
    case HostAction::Kind::answer:
      flush(connection, bytes);
      return;
    case HostAction::Kind::answerLate:
      // Held until the delay has passed from now; run's poll timeout wakes the loop for it.
      pending_.push_back(
          {connection.serial, Clock::now() + action.delay, {}, std::move(action.lines)});
      return;
    case HostAction::Kind::answerWhenReleased:
      pending_.push_back({connection.serial, std::nullopt, action.key, std::move(action.lines)});
      return;
    case HostAction::Kind::dieMidLine: {
      // Only the first line counts here: half of it is sent, for example 5 bytes of a 10-byte
      // line, before the close.
      const std::string half = action.lines.empty()
                                   ? std::string()
                                   : action.lines[0].substr(0, action.lines[0].size() / 2);
      if (!half.empty()) (void)platform::sendAll(connection.fd.get(), half, kWriteStallLimit);
      closeConnection(connection, action.downTime);
      return;
    }
    case HostAction::Kind::closeAfter:
      // All lines are sent whole, then the connection closes.
      if (!bytes.empty()) (void)platform::sendAll(connection.fd.get(), bytes, kWriteStallLimit);
      closeConnection(connection, action.downTime);
      return;
  }
}

void FakeHostApp::closeConnection(Connection& connection,
                                  const std::optional<std::chrono::milliseconds>& down) {
  {
    std::lock_guard lock(mutex_);
    // Recorded with nextAccepted empty; the next accept fills it in.
    disruptions_.push_back({Clock::now(), std::nullopt});
    if (down) listening_ = false;  // before the close, so that a waiter never misses it
  }
  const std::uint64_t serial = connection.serial;
  // Answers still held for this connection are dropped with it.
  std::erase_if(pending_, [&](const Pending& pending) { return pending.connection == serial; });
  // Erasing destroys the Connection and its UniqueFd, so `connection` is no longer valid after
  // this line.
  std::erase_if(connections_, [&](const auto& c) { return c->serial == serial; });  // closes it
  if (down) {
    stopListening();
    // run folds this time into its poll timeout and listens again once it has passed.
    listenAgainAt_ = Clock::now() + *down;
  }
}

}  // namespace testsupport
