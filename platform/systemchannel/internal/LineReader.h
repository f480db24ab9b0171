#pragma once

// Reading the system channel's input: lines of any length from a descriptor.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::fileprovider {

// Splits the bytes of a descriptor into lines at each line feed. Each line is handed over
// without its line feed, and followed in memory by at least `kPadding` readable bytes, so that a
// JSON parser that reads ahead in blocks (simdjson) may parse it in place.
//
// A line longer than `maxLineBytes` is not kept: its bytes are skipped as they arrive and it is
// handed over as `tooLong`, so memory stays bounded whatever comes. The buffer grows for a long
// line and shrinks again afterwards. Bytes after the last line feed at the end of input are not
// a line; `unterminatedBytes` counts them. Not thread-safe; the descriptor is not owned.
//
// The descriptor may be non-blocking (another process that shares its open file description may
// have made it so, and the mode is not ours to change): a read that finds nothing waits in poll
// for more, so only the end of input (a read of 0 bytes) or a failed read ends it.
class LineReader {
 public:
  static constexpr std::size_t kPadding = 64;

  struct Line {
    std::string_view text;  // valid until the next call of `next`
    bool tooLong = false;   // then `text` is empty
  };

  LineReader(int descriptor, std::size_t maxLineBytes);

  // The next line; none at the end of input or after a read error. Blocks until one comes.
  std::optional<Line> next();

  std::size_t unterminatedBytes() const { return unterminated_; }
  // The errno of the read (or the wait for input) that failed and ended the input; 0 when the
  // input reached its end or has not ended.
  int readError() const { return readError_; }

 private:
  // Moves the unread bytes to the front, resizing the buffer to hold `wanted` more bytes.
  void makeRoom(std::size_t wanted);
  // Reads into the free room: the byte count, 0 at the end, or -1 with readError_ set.
  ssize_t readMore();

  int descriptor_;
  std::size_t maxLineBytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;  // always at least end_ + kPadding
  std::size_t begin_ = 0;     // first byte not yet handed over
  std::size_t scanned_ = 0;   // bytes from begin_ up to here hold no line feed
  std::size_t end_ = 0;       // end of the bytes read
  bool skipping_ = false;     // inside a line that is too long
  std::size_t unterminated_ = 0;
  int readError_ = 0;
};

}  // namespace platform::fileprovider
