#include "platform/fileprovider/ChannelWriter.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

namespace platform::fileprovider {

namespace {

// How long the last lines may take to reach a reader at exit.
constexpr std::chrono::seconds kExitFlushTime{10};
// How often a writer waiting for the reader looks whether the process is exiting.
constexpr int kExitCheckMilliseconds = 50;

}  // namespace

ChannelWriter::ChannelWriter(UniqueFd output, std::size_t maxBufferedBytes)
    : output_(std::move(output)),
      maxBufferedBytes_(maxBufferedBytes),
      thread_([this] { writeQueuedLines(); }) {}

ChannelWriter::~ChannelWriter() {
  assert(std::this_thread::get_id() != thread_.get_id());
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void ChannelWriter::writeLine(std::string line) {
  assert(line.find('\n') == std::string::npos);
  const auto bytes = line.size() + 1;
  enqueue(std::move(line), bytes);
}

void ChannelWriter::writeLineLater(LineMaker makeLine) {
  enqueue(std::move(makeLine), kDeferredLineBytes);
}

void ChannelWriter::enqueue(Entry entry, std::size_t bytes) {
  std::unique_lock lock(queueMutex_);
  drained_.wait(lock, [&] {
    return outputBroken_ || pending_.empty() || pendingBytes_ + bytes <= maxBufferedBytes_;
  });
  if (outputBroken_) return;
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  pendingBytes_ += bytes;
  ++linesQueued_;
  lock.unlock();
  if (wasEmpty) queued_.notify_one();
}

void ChannelWriter::flush() {
  std::unique_lock lock(queueMutex_);
  const auto target = linesQueued_;
  drained_.wait(lock, [&] { return outputBroken_ || linesDone_ >= target; });
}

bool ChannelWriter::broken() const {
  std::lock_guard lock(queueMutex_);
  return outputBroken_;
}

void ChannelWriter::flushAndExit(int status) {
  // The writing thread hands over within a moment, leaving what it has not written of its
  // batch in unwritten_; holding both locks until the end, no other line can start.
  exiting_.store(true);
  outputMutex_.lock();
  queueMutex_.lock();
  std::string batch;
  makeLines(pending_, batch);
  unwritten_ += batch;
  // A reader that waits for the exit before it reads would never take the rest: give it a
  // while, then give up.
  writeChunks(std::chrono::steady_clock::now() + kExitFlushTime);
  std::_Exit(status);
}

void ChannelWriter::writeQueuedLines() {
  std::vector<Entry> entries;
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and all is written
    }
    {
      std::lock_guard output(outputMutex_);
      if (exiting_.load()) return;  // flushAndExit writes the rest
      std::uint64_t lines = 0;
      {
        std::lock_guard lock(queueMutex_);
        entries.swap(pending_);
        pendingBytes_ = 0;
        lines = linesQueued_;
      }
      makeLines(entries, batch);
      unwritten_.swap(batch);
      writeChunks(std::nullopt);
      if (exiting_.load()) return;
      std::lock_guard lock(queueMutex_);
      linesDone_ = lines;
      outputBroken_ = broken_;
      if (outputBroken_) {
        pending_.clear();
        pendingBytes_ = 0;
      }
    }
    drained_.notify_all();
    // Keep the buffers for the next batch, unless a burst made them large.
    if (batch.capacity() > maxBufferedBytes_) std::string().swap(batch);
  }
}

void ChannelWriter::makeLines(std::vector<Entry>& entries, std::string& batch) {
  batch.clear();
  if (!broken_) {
    for (auto& entry : entries) {
      if (auto* line = std::get_if<std::string>(&entry)) {
        batch += *line;
      } else {
        batch += std::get<LineMaker>(entry)();
      }
      batch += '\n';
    }
  }
  // What the entries hold (items, for a made line) goes here, on this thread.
  entries.clear();
}

void ChannelWriter::writeChunks(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t written = 0;
  while (!broken_ && written < unwritten_.size()) {
    int wait = kExitCheckMilliseconds;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = static_cast<int>(left.count());
    } else if (exiting_.load()) {
      break;  // the exiting thread takes over the rest
    }
    pollfd writable{output_.get(), POLLOUT, 0};
    const int ready = ::poll(&writable, 1, wait);
    if (ready < 0 && errno != EINTR) broken_ = true;
    if (ready <= 0) continue;
    if ((writable.revents & (POLLERR | POLLNVAL)) != 0) {
      broken_ = true;  // POLLHUP alone still lets the write report EPIPE below
      continue;
    }
    // Writable: a pipe takes PIPE_BUF bytes at once without blocking; more may wait for the
    // reader, so a large batch goes in such pieces.
    const ssize_t count = ::write(output_.get(), unwritten_.data() + written,
                                  std::min<std::size_t>(PIPE_BUF, unwritten_.size() - written));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      broken_ = true;
      continue;
    }
    written += static_cast<std::size_t>(count);
  }
  unwritten_.erase(0, written);
}

}  // namespace platform::fileprovider
