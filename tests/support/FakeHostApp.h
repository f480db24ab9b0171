#pragma once

// The one stand-in for the host app: it listens on a Unix-domain socket at a path and is either
// driven by the test, connection by connection, or serves every connection by itself, doing with
// each request line what the test decides (HostAction.h).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "platform/fd/UniqueFd.h"
#include "tests/support/HostAction.h"

namespace testsupport {

using namespace std::chrono_literals;

// Where the extension looks for the host app when APP_GROUP_CONTAINERS_DIR is `root`:
// backend.sock in the app group's container.
std::filesystem::path hostSocketPath(const std::filesystem::path& root);

// A listening Unix-domain socket at `path` (missing folders above it are made, a stale file
// there is replaced); throws when it cannot listen.
platform::UniqueFd listenOnUnixSocket(const std::filesystem::path& path);

// The host app's end of one accepted connection, driven by the test: read request lines, write
// reply bytes (whole lines, parts of lines, several lines at once), close. Owns its descriptor.
// The default time-outs only end a test that went wrong; they are generous for loaded machines.
class FakeHostConnection {
 public:
  explicit FakeHostConnection(int descriptor) : descriptor_(descriptor) {}
  ~FakeHostConnection();
  FakeHostConnection(FakeHostConnection&& other) noexcept;
  FakeHostConnection& operator=(FakeHostConnection&&) = delete;
  FakeHostConnection(const FakeHostConnection&) = delete;
  FakeHostConnection& operator=(const FakeHostConnection&) = delete;

  // The next line without its line feed; none at end of stream or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s);
  // Reads `count` lines; fewer when the stream ends or a line takes longer than `timeout`.
  std::vector<std::string> readLines(std::size_t count, std::chrono::milliseconds timeout = 30s);
  // Writes the bytes as they are (no line feed is added); false when the write failed.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line);
  // Whether the other side has closed (end of stream) within `timeout`; unread lines are dropped.
  bool waitForEndOfStream(std::chrono::milliseconds timeout = 30s);
  // Closes this end at once.
  void close();

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
  std::string pending_;
};

// Listens from construction until destruction, then removes the socket file. Either the test
// accepts connections and drives them itself, or `serve` (or `answerWith`) serves every
// connection from then on, on one thread of its own that polls the listener, the connections
// and the answers that wait, so that a slow answer never holds up the reading of requests. The
// immediate answers to the lines of one read go out in one write.
//
// While serving it records every close it makes: from the moment of the close until the next
// connection is accepted, calls of the extension may fail because of it.
class FakeHostApp {
 public:
  using Clock = std::chrono::steady_clock;
  // A close and the next accept after it (none while none came yet).
  struct Disruption {
    Clock::time_point closed;
    std::optional<Clock::time_point> nextAccepted;
  };

  explicit FakeHostApp(std::filesystem::path socketPath);
  // Stops serving, closes every connection and removes the socket file.
  ~FakeHostApp();
  FakeHostApp(const FakeHostApp&) = delete;
  FakeHostApp& operator=(const FakeHostApp&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

  // ---- Driven by the test ----

  // The next connection, or none after `timeout`. Not while serving.
  std::optional<FakeHostConnection> accept(std::chrono::milliseconds timeout = 30s);
  // Stops listening: connects from now on are refused. Not while serving.
  void stopListening();

  // ---- Serving ----

  // From now on does with every request line what `decide` says. Call at most once.
  void serve(HostDecision decide);
  // serve() with answers only: writes, for every request line, the lines that `reply` returns
  // for it (each followed by a line feed; none for an empty list). `reply` runs on the host's
  // thread.
  void answerWith(std::function<std::vector<std::string>(const std::string& request)> reply);

  // Answers the request held under `key` (answerWhenReleased). Any thread; a key that is not
  // held (its connection closed meanwhile) is ignored.
  void release(const std::string& key);

  std::vector<Disruption> disruptions() const;
  std::size_t connectionsAccepted() const;
  std::size_t requestsRead() const;
  // Waits until `count` requests have been read in all; false after `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the host listens (again); false after `timeout`. A host that stops listening
  // says so before it closes the connection that made it stop.
  bool waitUntilListening(std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  struct Pending;
  void run();
  void listen();
  void acceptConnection();
  // Reads what is there; false when the connection ended.
  bool readRequests(Connection& connection);
  // Writes the immediate answers gathered so far; false when that closed the connection.
  bool flush(Connection& connection, std::string& answers);
  void act(Connection& connection, HostAction action);
  void closeConnection(Connection& connection,
                       const std::optional<std::chrono::milliseconds>& down);
  bool isOpen(std::uint64_t serial) const;
  void wake();

  const std::filesystem::path socketPath_;
  platform::UniqueFd listener_;         // the test's, then the serving thread's
  const platform::UniqueFd wakeEvent_;  // an eventfd
  HostDecision decide_;
  std::optional<Clock::time_point> listenAgainAt_;

  mutable std::mutex mutex_;  // guards what the test reads and releases
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool listening_ = false;
  std::vector<std::string> released_;
  std::vector<Disruption> disruptions_;
  std::size_t accepted_ = 0;
  std::size_t requests_ = 0;

  std::vector<std::unique_ptr<Connection>> connections_;  // the serving thread's
  std::vector<Pending> pending_;                          // the serving thread's
  std::thread thread_;  // serving: last, starts once the rest exists
};

}  // namespace testsupport
