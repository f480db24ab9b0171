#pragma once

// What a served fake host app (FakeHostApp::serve) does with a request line: answers it (with any
// bytes: good replies, garbage, replies for ids nobody asked for, the same reply twice), answers
// it late, holds it until the test releases it or for good, dies in the middle of a reply line,
// or closes the connection between lines. After a close the host can stop listening for a while
// and come back on a new socket at the same path.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

}  // namespace testsupport
