#include "platform/systemchannel/internal/ChannelWriter.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "platform/fd/WriteAll.h"

namespace platform::fileprovider {

namespace {

// The most that one write holds, unless it is a single longer line: what a pipe holds by default.
// Few system calls for many short lines, and at the exit's deadline little to finish.
constexpr std::size_t kWriteBytes = 64 * 1024;
// The writing thread keeps its text buffer for the next batch unless a long line made it larger.
constexpr std::size_t kKeptTextCapacity = std::size_t{1} << 20;

}  // namespace

ChannelWriter::ChannelWriter(UniqueFd output, Bounds bounds, std::size_t lineMakers,
                             WriterExitTimes exitTimes)
    : output_(std::move(output)),
      bounds_(bounds),
      exitTimes_(exitTimes),
      makers_(lineMakers),
      thread_([this] { writeQueuedLines(); }) {
  assert(bounds.lines > 0 && bounds.bytes > 0);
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
  const std::size_t weight = line.size() + 1;
  enqueue({std::move(line), weight});
}

void ChannelWriter::writeLineLater(LineMaker makeLine, std::size_t weight) {
  auto line = std::make_shared<LineMakers::Line>(std::move(makeLine));
  if (enqueue({line, std::max<std::size_t>(weight, 1)})) makers_.queued(line);
}

bool ChannelWriter::hasRoomFor(std::size_t weight) const {
  if (heldLines_ == 0) return true;  // alone, however heavy
  return heldLines_ < bounds_.lines && heldBytes_ + weight <= bounds_.bytes;
}

bool ChannelWriter::enqueue(Entry entry) {
  std::unique_lock lock(mutex_);
  const auto turn = nextTurn_++;
  drained_.wait(lock,
                [&] { return broken_ || exiting_ || (turn == turn_ && hasRoomFor(entry.weight)); });
  if (broken_ || exiting_) return false;  // the line (and what its maker holds) goes after the lock
  ++turn_;
  const bool othersWait = turn_ != nextTurn_;
  const bool wasEmpty = pending_.empty();
  heldBytes_ += entry.weight;
  ++heldLines_;
  pending_.push_back(std::move(entry));
  ++linesQueued_;
  lock.unlock();
  if (othersWait) drained_.notify_all();  // the next in turn may fit too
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
  const auto deadline = std::chrono::steady_clock::now() + exitTimes_.flush;
  std::unique_lock lock(mutex_);
  exiting_ = true;
  const auto target = linesQueued_;
  drained_.notify_all();  // callers waiting for room drop their lines
  if (!drained_.wait_until(lock, deadline, [&] { return broken_ || linesDone_ >= target; })) {
    pastExitDeadline_ = true;
    // The write under way holds whole lines; cut short, it would leave a torn one. A reader that
    // does not take it cannot hold the process for good all the same.
    drained_.wait_until(lock, deadline + exitTimes_.finish, [&] { return broken_ || !writing_; });
  }
  std::_Exit(status);
}

std::string ChannelWriter::textOf(Entry& entry) {
  if (auto* line = std::get_if<std::string>(&entry.line)) return std::move(*line);
  return makers_.take(*std::get<std::shared_ptr<LineMakers::Line>>(entry.line));
}

bool ChannelWriter::writeOut(std::string_view text, std::size_t lines) {
  {
    std::lock_guard lock(mutex_);
    if (broken_ || pastExitDeadline_) return false;
    writing_ = true;
  }
  // Waits while the reader is behind: the descriptor may have been made non-blocking by another
  // process that shares it.
  const bool failed = writeAllWaiting(output_.get(), text) != 0;
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    linesDone_ += lines;
    if (failed) {
      broken_ = true;
      pending_.clear();
    }
  }
  drained_.notify_all();
  return !failed;
}

void ChannelWriter::writeLines(std::string_view text, const std::vector<std::size_t>& lineEnds) {
  std::size_t begin = 0;
  for (std::size_t first = 0; first < lineEnds.size();) {
    // The lines that fit in kWriteBytes together, or the first alone.
    std::size_t last = first;
    while (last + 1 < lineEnds.size() && lineEnds[last + 1] - begin <= kWriteBytes) ++last;
    if (!writeOut(text.substr(begin, lineEnds[last] - begin), last - first + 1)) return;
    begin = lineEnds[last];
    first = last + 1;
  }
}

void ChannelWriter::writeQueuedLines() {
  std::vector<Entry> batch;
  std::string text;
  std::vector<std::size_t> lineEnds;  // where each line of `text` ends, after its line feed
  for (;;) {
    {
      // Nothing is queued once the output has failed.
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || (!pending_.empty() && !pastExitDeadline_); });
      if (pending_.empty() || pastExitDeadline_) return;  // stopping, and all is written
      batch.swap(pending_);
    }
    // The whole batch made first, then written in whole lines: one buffer, whose size the memory
    // allocator gets used to. bench_extension_load's "mixed calls with 64 in flight", against
    // making and writing each line in turn (medians of four runs): 1,790 against 1,340 calls/s,
    // 1.6 against 2.3 ms of the program's CPU per call, a fifth of the page faults. Its cost: the
    // text of the whole batch is held until it is written (it counts in the bounds meanwhile).
    std::size_t weight = 0;
    for (auto& entry : batch) {
      text += textOf(entry);
      text += '\n';
      lineEnds.push_back(text.size());
      weight += entry.weight;
    }
    const std::size_t lines = batch.size();
    batch.clear();
    writeLines(text, lineEnds);
    {
      std::lock_guard lock(mutex_);
      heldLines_ -= lines;
      heldBytes_ -= weight;
    }
    drained_.notify_all();
    text.clear();
    lineEnds.clear();
    if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
  }
}

}  // namespace platform::fileprovider
