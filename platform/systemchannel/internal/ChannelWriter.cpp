#include "platform/systemchannel/internal/ChannelWriter.h"

#include <cassert>
#include <chrono>
#include <cstdlib>

#include "platform/fd/WriteAll.h"

namespace platform::fileprovider {

namespace {

// How long the last lines may take to reach a reader at exit.
constexpr std::chrono::seconds kExitFlushTime{10};
// The writing thread keeps its text buffer for the next batch unless a burst made it larger.
constexpr std::size_t kKeptTextCapacity = std::size_t{1} << 20;

}  // namespace

ChannelWriter::ChannelWriter(UniqueFd output, std::size_t maxQueuedLines, std::size_t lineMakers)
    : output_(std::move(output)),
      maxQueuedLines_(maxQueuedLines),
      makers_(lineMakers),
      thread_([this] { writeQueuedLines(); }) {
  assert(maxQueuedLines > 0);
}

ChannelWriter::~ChannelWriter() {
  assert(std::this_thread::get_id() != thread_.get_id());
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void ChannelWriter::writeLine(std::string line) {
  assert(line.find('\n') == std::string::npos);
  enqueue(std::move(line));
}

void ChannelWriter::writeLineLater(LineMaker makeLine) {
  auto line = std::make_shared<LineMakers::Line>(std::move(makeLine));
  if (enqueue(line)) makers_.queued(line);
}

bool ChannelWriter::enqueue(Entry entry) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return broken_ || exiting_ || pending_.size() < maxQueuedLines_; });
  if (broken_ || exiting_) return false;  // the line (and what its maker holds) goes after the lock
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  ++linesQueued_;
  lock.unlock();
  if (wasEmpty) queued_.notify_one();
  return true;
}

void ChannelWriter::flush() {
  std::unique_lock lock(mutex_);
  const auto target = linesQueued_;
  drained_.wait(lock, [&] { return broken_ || linesDone_ >= target; });
}

bool ChannelWriter::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void ChannelWriter::flushAndExit(int status) {
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushTime;
  std::unique_lock lock(mutex_);
  exiting_ = true;
  const auto target = linesQueued_;
  drained_.notify_all();  // callers waiting for room drop their lines
  drained_.wait_until(lock, deadline, [&] { return broken_ || linesDone_ >= target; });
  std::_Exit(status);
}

void ChannelWriter::writeQueuedLines() {
  std::vector<Entry> batch;
  std::string text;
  for (;;) {
    std::uint64_t lines = 0;
    {
      // Nothing is queued once the output has failed: a batch is always written.
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and all is written
      batch.swap(pending_);
      lines = linesQueued_;
    }
    text.clear();
    for (auto& entry : batch) {
      if (auto* line = std::get_if<std::string>(&entry)) {
        text += *line;
      } else {
        text += makers_.take(*std::get<std::shared_ptr<LineMakers::Line>>(entry));
      }
      text += '\n';
    }
    batch.clear();
    // The whole batch in one write, which waits while the reader is behind: as few system calls
    // as the reader allows.
    const bool broken = writeAllWaiting(output_.get(), text) != 0;
    {
      std::lock_guard lock(mutex_);
      linesDone_ = lines;
      if (broken) {
        broken_ = true;
        pending_.clear();
      }
    }
    drained_.notify_all();
    if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
  }
}

}  // namespace platform::fileprovider
