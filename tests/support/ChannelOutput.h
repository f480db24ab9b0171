#pragma once

// Reads what an extension writes on the system channel: lines filed by their call's id.

#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Reads a descriptor on a thread of its own until it ends, or until `stop`. Every line is filed
// by its top-level "id": a number, or null for the channel's refusals of lines without a usable
// id; a line that is no JSON object with such an id is stray output, which a channel must never
// write. The waits may be called from any thread while the reading goes on.
class ChannelOutput {
 public:
  // Takes ownership of `descriptor`.
  explicit ChannelOutput(int descriptor);
  // Stops reading (as `stop`) and closes the descriptor.
  ~ChannelOutput();
  ChannelOutput(const ChannelOutput&) = delete;
  ChannelOutput& operator=(const ChannelOutput&) = delete;

  // Stops reading and closes the descriptor, so that the writer gets EPIPE from then on.
  void stop();

  // The next line of call `id` (or, with none, of a line without an id), in arrival order; none
  // when none came within `timeout`.
  std::optional<std::string> nextLine(std::optional<std::int64_t> id,
                                      std::chrono::milliseconds timeout);
  // The lines of an enumeration up to and including its end event (or an answer that is not
  // an event); fewer when the time-out passed first.
  std::vector<std::string> enumeration(std::int64_t id, std::chrono::milliseconds timeout);
  // Lines of `id` that arrived and were not taken yet; does not wait.
  std::size_t pendingLines(std::optional<std::int64_t> id) const;
  // Waits until the descriptor has ended (the writer closed it); false after `timeout`.
  bool waitForEnd(std::chrono::milliseconds timeout);

  // Every line so far, in order, and the stray ones.
  std::vector<std::string> lines() const;
  std::vector<std::string> strayLines() const;

 private:
  void read();
  void file(std::string line);

  int descriptor_;
  int stopEvent_;
  simdjson::dom::parser parser_;  // the reading thread's

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::optional<std::int64_t>, std::deque<std::string>> linesById_;
  std::vector<std::string> lines_;
  std::vector<std::string> stray_;
  bool ended_ = false;

  std::thread thread_;  // last: starts once the rest exists
};

// Whether `line` ends an enumeration: one of its end events, or anything that is not an event.
bool endsEnumeration(std::string_view line);

}  // namespace testsupport
