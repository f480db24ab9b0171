/*
 * A thread of its own reads a descriptor into lines, files each line under the integer or null
 * "id" of its JSON object, and lets other threads wait for lines of one id. The constructor makes
 * a stop eventfd and then starts the thread. The thread calls readUntilStopped until the
 * descriptor ends or stop writes the event, then closes the descriptor and marks the end. file
 * sorts each line into linesById_ or stray_ under mutex_ and wakes waiters. nextLine, enumeration
 * and waitForEnd block on the same condition variable.
 */
#include "tests/support/ChannelOutput.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/ReadUntilStopped.h"

namespace testsupport {

ChannelOutput::ChannelOutput(int descriptor)
    : descriptor_(descriptor), stopEvent_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { read(); }) {}

ChannelOutput::~ChannelOutput() {
  // Stop and join first: the thread polls stopEvent_, so closing it earlier would pull it away
  // from a running reader.
  stop();
  ::close(stopEvent_);
}

void ChannelOutput::stop() {
  // After the first stop the thread is joined, so later calls and the destructor do nothing.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // Adding to the eventfd counter makes it readable, which ends readUntilStopped.
  [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
  thread_.join();
}

void ChannelOutput::read() {
  std::string pending;
  readUntilStopped(descriptor_, stopEvent_, [&](std::string_view piece) {
    pending.append(piece);
    std::size_t start = 0;
    // Only complete lines are filed. For example, pending "a\nb\nc" files "a" and "b", erases 4
    // bytes, and keeps "c" for the next piece.
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;
         start = feed + 1) {
      file(pending.substr(start, feed - start));
    }
    pending.erase(0, start);
  });
  ::close(descriptor_);
  std::lock_guard lock(mutex_);
  // A last piece without a newline is filed as stray once the descriptor has ended.
  if (!pending.empty()) stray_.push_back(pending);
  ended_ = true;
  changed_.notify_all();
}

void ChannelOutput::file(std::string line) {
  simdjson::dom::object object;
  simdjson::dom::element id;
  // An empty outer optional means no usable id, so the line is stray; an empty inner one means
  // "id" is null. {"id":7} files under 7, {"id":null} under null, and {"id":"x"} or a non-object
  // is stray.
  std::optional<std::optional<std::int64_t>> key;
  if (parser_.parse(line).get_object().get(object) == simdjson::SUCCESS &&
      object["id"].get(id) == simdjson::SUCCESS) {
    std::int64_t number = 0;
    if (id.is_null()) {
      key = std::optional<std::int64_t>();
    } else if (id.get_int64().get(number) == simdjson::SUCCESS) {
      key = number;
    }
  }
  std::lock_guard lock(mutex_);
  // Every line goes into lines_ in arrival order, whatever its id.
  lines_.push_back(line);
  if (key) {
    linesById_[*key].push_back(std::move(line));
  } else {
    stray_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::optional<std::string> ChannelOutput::nextLine(std::optional<std::int64_t> id,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // operator[] makes an empty queue for an id not seen yet, so a waiter can wait for its first
  // line.
  auto& queue = linesById_[id];
  if (!changed_.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  auto line = std::move(queue.front());
  queue.pop_front();
  return line;
}

std::vector<std::string> ChannelOutput::enumeration(std::int64_t id,
                                                    std::chrono::milliseconds timeout) {
  std::vector<std::string> found;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed is clamped to 0. The last call still takes a line that is already
    // queued, without waiting.
    auto line = nextLine(id, std::max(left, 0ms));
    if (!line) return found;
    found.push_back(*line);
    if (endsEnumeration(*line)) return found;
  }
}

std::size_t ChannelOutput::pendingLines(std::optional<std::int64_t> id) const {
  std::lock_guard lock(mutex_);
  auto queue = linesById_.find(id);
  return queue == linesById_.end() ? 0 : queue->second.size();
}

bool ChannelOutput::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

std::vector<std::string> ChannelOutput::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ChannelOutput::strayLines() const {
  std::lock_guard lock(mutex_);
  return stray_;
}

bool endsEnumeration(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(line.data(), line.size()).get_object().get(object) != simdjson::SUCCESS) {
    // An unparsable line, a non-object, or an object without a string "event" all count as the
    // end.
    return true;
  }
  std::string_view event;
  if (object["event"].get_string().get(event) != simdjson::SUCCESS) return true;
  return event == "finishEnumeratingUpToPage" ||
         event == "finishEnumeratingChangesUpToSyncAnchor" || event == "finishEnumeratingWithError";
}

}  // namespace testsupport
