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
  // Holding both locks until the end: the writing thread has finished any batch it took, and
  // no other line can start.
  outputMutex_.lock();
  queueMutex_.lock();
  std::string batch;
  writeOut(pending_, batch);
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
      std::uint64_t lines = 0;
      {
        std::lock_guard lock(queueMutex_);
        entries.swap(pending_);
        pendingBytes_ = 0;
        lines = linesQueued_;
      }
      writeOut(entries, batch);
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

void ChannelWriter::writeOut(std::vector<Entry>& entries, std::string& batch) {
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
  std::size_t written = 0;
  while (!broken_ && written < batch.size()) {
    const ssize_t count = ::write(output_.get(), batch.data() + written, batch.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) broken_ = true;
    if (count > 0) written += static_cast<std::size_t>(count);
  }
}

}  // namespace platform::fileprovider
