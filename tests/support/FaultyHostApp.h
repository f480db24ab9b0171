#pragma once

// A host app for fault tests: it listens on a Unix-domain socket and does with every request line
// what the test decides: answers it (with any bytes: good replies, garbage, replies for ids
// nobody asked for, the same reply twice), answers it late, holds it until the test releases it
// or for good, dies in the middle of a reply line, or closes the connection between lines. After
// a close it can stop listening for a while and come back on a new socket at the same path.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the host does with one request line.
struct HostAction {
  enum class Kind {
    // Writes `lines`, each followed by a line feed, at once (none: the request is left
    // unanswered for good, as a stalled host app leaves it).
    answer,
    // Writes `lines` once `delay` has passed, if the connection is still open then.
    answerLate,
    // Writes `lines` once the test calls `release(key)`, if the connection is still open then.
    answerWhenReleased,
    // Writes the first half of `lines[0]` without its line feed, then closes the connection:
    // a host app that dies while it answers.
    dieMidLine,
    // Writes `lines` whole, then closes the connection.
    closeAfter,
  };
  Kind kind = Kind::answer;
  std::vector<std::string> lines;
  std::chrono::milliseconds delay{0};
  std::string key;
  // After a close: how long the host stops listening (the socket file is gone meanwhile) before
  // it listens on a new socket; none keeps the listener.
  std::optional<std::chrono::milliseconds> downTime;

  static HostAction answer(std::vector<std::string> lines) {
    return with(Kind::answer, std::move(lines));
  }
  static HostAction answerLate(std::vector<std::string> lines, std::chrono::milliseconds delay) {
    auto action = with(Kind::answerLate, std::move(lines));
    action.delay = delay;
    return action;
  }
  static HostAction answerWhenReleased(std::vector<std::string> lines, std::string key) {
    auto action = with(Kind::answerWhenReleased, std::move(lines));
    action.key = std::move(key);
    return action;
  }
  static HostAction dieMidLine(std::string line,
                               std::optional<std::chrono::milliseconds> downTime) {
    auto action = with(Kind::dieMidLine, {std::move(line)});
    action.downTime = downTime;
    return action;
  }
  static HostAction closeAfter(std::vector<std::string> lines,
                               std::optional<std::chrono::milliseconds> downTime) {
    auto action = with(Kind::closeAfter, std::move(lines));
    action.downTime = downTime;
    return action;
  }

 private:
  static HostAction with(Kind kind, std::vector<std::string> lines) {
    HostAction action;
    action.kind = kind;
    action.lines = std::move(lines);
    return action;
  }
};

// Decides what to do with a request line (without its line feed). Runs on the host's thread,
// one request at a time, in the order they arrive; it must not wait for the host.
using HostDecision = std::function<HostAction(const std::string& request)>;

// Serves every connection on one thread of its own (poll on the listener, the connections and
// the pending late answers), so that a slow answer never holds up the reading of requests.
// Records every close it makes: from the moment of the close until the next connection is
// accepted, calls of the extension may fail because of it.
class FaultyHostApp {
 public:
  using Clock = std::chrono::steady_clock;
  // A close and the next accept after it (none while none came yet).
  struct Disruption {
    Clock::time_point closed;
    std::optional<Clock::time_point> nextAccepted;
  };

  FaultyHostApp(std::filesystem::path socketPath, HostDecision decide);
  // Stops the thread, closes every connection and removes the socket file.
  ~FaultyHostApp();
  FaultyHostApp(const FaultyHostApp&) = delete;
  FaultyHostApp& operator=(const FaultyHostApp&) = delete;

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
  void stopListening();
  void acceptConnection();
  // Reads what is there; false when the connection ended.
  bool readRequests(Connection& connection);
  void act(Connection& connection, HostAction action);
  void closeConnection(Connection& connection,
                       const std::optional<std::chrono::milliseconds>& down);
  void wake();

  const std::filesystem::path socketPath_;
  const HostDecision decide_;
  int listener_ = -1;
  int wakeEvent_ = -1;
  std::optional<Clock::time_point> listenAgainAt_;

  mutable std::mutex mutex_;  // guards what the test reads and releases
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool listening_ = false;
  std::vector<std::string> released_;
  std::vector<Disruption> disruptions_;
  std::size_t accepted_ = 0;
  std::size_t requests_ = 0;

  std::vector<std::unique_ptr<Connection>> connections_;  // the host thread's
  std::vector<Pending> pending_;                          // the host thread's
  std::thread thread_;                                    // last: starts once the rest exists
};

}  // namespace testsupport
