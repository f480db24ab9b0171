#include "platform/fileprovider/ChannelWriter.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>

namespace platform::fileprovider {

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

void ChannelWriter::writeLine(std::string_view line) {
  assert(line.find('\n') == std::string_view::npos);
  std::unique_lock lock(queueMutex_);
  drained_.wait(lock, [&] {
    return outputBroken_ || pending_.empty() || pending_.size() + line.size() < maxBufferedBytes_;
  });
  if (outputBroken_) return;
  const bool wasEmpty = pending_.empty();
  pending_.append(line);
  pending_.push_back('\n');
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
  // Holding both locks until the end: the writing thread has finished any batch it took, and
  // no other line can start.
  outputMutex_.lock();
  queueMutex_.lock();
  if (!pending_.empty()) writeOut(pending_);
  std::_Exit(status);
}

void ChannelWriter::writeQueuedLines() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and all is written
    }
    {
      std::lock_guard output(outputMutex_);
      std::uint64_t lines = 0;
      {
        std::lock_guard lock(queueMutex_);
        batch.swap(pending_);
        lines = linesQueued_;
      }
      writeOut(batch);
      std::lock_guard lock(queueMutex_);
      linesDone_ = lines;
      outputBroken_ = broken_;
      if (outputBroken_) pending_.clear();
    }
    batch.clear();
    if (batch.capacity() > maxBufferedBytes_) batch.shrink_to_fit();
    drained_.notify_all();
  }
}

void ChannelWriter::writeOut(const std::string& bytes) {
  if (broken_) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(output_.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      broken_ = true;
      return;
    }
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace platform::fileprovider
