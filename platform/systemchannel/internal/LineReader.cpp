/*
 * `next` searches for a line feed only from `scanned_`, so bytes already searched are not searched
 * again. When no line feed is found it reads more, or, once the kept bytes pass the limit, drops
 * them and skips to the next line feed. Before each read, `makeRoom` compacts or resizes the
 * buffer. `readMore` retries interrupted reads and waits in poll when a non-blocking descriptor is
 * empty.
 */
#include "platform/systemchannel/internal/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fileprovider {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// A buffer grown for a long line is given back once it holds less than this.
constexpr std::size_t kKeptCapacity = 4 * kReadSize;

}  // namespace

LineReader::LineReader(int descriptor, std::size_t maxLineBytes)
    : descriptor_(descriptor),
      maxLineBytes_(maxLineBytes),
      buffer_(new char[kReadSize + kPadding]),
      capacity_(kReadSize + kPadding) {}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    if (scanned_ < end_) {
      const auto* start = buffer_.get() + scanned_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - scanned_));
      if (feed != nullptr) {
        const auto at = static_cast<std::size_t>(feed - buffer_.get());
        Line line;
        if (skipping_) {
          line.tooLong = true;
          skipping_ = false;
        } else if (at - begin_ > maxLineBytes_) {
          line.tooLong = true;
        } else {
          line.text = std::string_view(buffer_.get() + begin_, at - begin_);
        }
        begin_ = scanned_ = at + 1;
        return line;
      }
      scanned_ = end_;
    }
    // This runs only when no line feed has been found, so a too-long line whose end has already
    // arrived is caught above instead.
    if (skipping_ || end_ - begin_ > maxLineBytes_) {
      // Too long to keep: drop what there is and go on skipping to its end.
      skipping_ = true;
      begin_ = scanned_ = end_ = 0;
    }
    makeRoom(kReadSize);
    const ssize_t count = readMore();
    if (count <= 0) {
      // Counts only the bytes since the last drop; bytes of a line being skipped are already gone.
      unterminated_ = end_ - begin_;
      begin_ = scanned_ = end_;
      return std::nullopt;
    }
    end_ += static_cast<std::size_t>(count);
  }
}

ssize_t LineReader::readMore() {
  for (;;) {
    // The read stops `kPadding` bytes short of the buffer's end, so a line handed over is always
    // followed by its padding.
    const ssize_t count = ::read(descriptor_, buffer_.get() + end_, capacity_ - kPadding - end_);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      readError_ = errno;
      return -1;
    }
    // Non-blocking and empty: readable, hung up or failed, the next read tells which.
    pollfd readable{descriptor_, POLLIN, 0};
    // The wait has no timeout. An interrupted poll loops back to the read, which tells what
    // happened.
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) {
      readError_ = errno;
      return -1;
    }
  }
}

void LineReader::makeRoom(std::size_t wanted) {
  const std::size_t kept = end_ - begin_;
  std::size_t needed = kept + wanted + kPadding;
  std::size_t capacity = capacity_;
  if (needed > capacity) {
    // The buffer at least doubles, so a long line costs few copies. For example, 65,600 bytes of
    // capacity needing 70,000 grows to 131,200.
    capacity = std::max(needed, 2 * capacity_);
  } else if (capacity > kKeptCapacity && needed <= kKeptCapacity) {
    capacity = kKeptCapacity;
  }
  if (capacity != capacity_) {
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), buffer_.get() + begin_, kept);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
  } else {
    return;
  }
  // `scanned_` moves with the bytes, so the bytes already searched are not searched again.
  scanned_ -= begin_;
  end_ = kept;
  begin_ = 0;
}

}  // namespace platform::fileprovider
