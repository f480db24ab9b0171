#include "macos/VessamoorProvider/ReplyLineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/ReplyLineBuffer.h"

namespace vessamoor {
namespace {

// A line up to this long is copied out and the buffer kept; a longer one takes the buffer, so
// that a big reply is never copied, nor backed twice: in bench_enumeration, listItems of
// 1,000,000 items took 1.50 s with, 1.79 s copying every line out, and its peak memory went from
// 2.5 to 3.5 times the reply (enumerateChanges of 100,000 items: from 3.3 to 4.3, past its goal).
constexpr std::size_t kCopiedLineBytes = kReplyReadBytes;

std::string freshBuffer() {
  std::string buffer;
  buffer.reserve(kReplyReadBytes + kJsonReadPadding);
  return buffer;
}

}  // namespace

ReplyStreamEnd readReplyLines(int descriptor, std::size_t maximumLineBytes,
                              const std::function<void(std::string line)>& onLine) {
  // Each read lands in this small buffer, which stays in the cache, and is then appended to the
  // pending bytes: one write to fresh memory per byte.
  const auto readBuffer = std::make_unique_for_overwrite<char[]>(kReplyReadBytes);
  // The bytes read and not yet handed on; pending[0, scanned) holds no line feed.
  std::string pending = freshBuffer();
  std::size_t scanned = 0;
  for (;;) {
    ssize_t count;
    do {
      count = ::read(descriptor, readBuffer.get(), kReplyReadBytes);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return ReplyStreamEnd::closed;  // end of stream, or a read error
    makeRoomForReplyLine(pending, static_cast<std::size_t>(count), maximumLineBytes);
    pending.append(readBuffer.get(), static_cast<std::size_t>(count));

    std::size_t lineStart = 0;
    while (const void* feed =
               std::memchr(pending.data() + scanned, '\n', pending.size() - scanned)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - pending.data());
      const std::size_t length = end - lineStart;
      if (length > maximumLineBytes) return ReplyStreamEnd::lineTooLong;
      if (lineStart == 0 && length > kCopiedLineBytes) {
        // The line is the buffer's head (a long line always is: what preceded it was moved out
        // after the read that ended it). It leaves with the buffer; the rest, less than one
        // read, moves to a new one.
        std::string rest = freshBuffer();
        rest.append(pending, end + 1);
        pending.resize(end);
        onLine(std::exchange(pending, std::move(rest)));
        scanned = 0;
        continue;
      }
      std::string line;
      line.reserve(length + kJsonReadPadding);
      line.append(pending, lineStart, length);
      onLine(std::move(line));
      lineStart = scanned = end + 1;
    }
    // A line without its end yet is kept only up to the limit, so that a peer that never ends
    // one cannot make us buffer without bound.
    if (pending.size() - lineStart > maximumLineBytes) return ReplyStreamEnd::lineTooLong;
    pending.erase(0, lineStart);
    scanned = pending.size();
  }
}

}  // namespace vessamoor
