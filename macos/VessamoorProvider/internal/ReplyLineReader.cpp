#include "macos/VessamoorProvider/internal/ReplyLineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "macos/VessamoorProvider/internal/ReplyLineBuffer.h"

namespace vessamoor {
namespace {

// A line up to this long is copied out and the buffer kept; a longer one is taken with the
// buffer it gathered in.
constexpr std::size_t kCopiedLineBytes = kReplyReadBytes;

}  // namespace

ReplyStreamEnd readReplyLines(int descriptor, std::size_t maximumLineBytes,
                              const std::function<void(ReplyLine line)>& onLine) {
  // Each read lands in this small buffer, which stays in the cache, and is then appended to the
  // pending bytes: one write to fresh memory per byte.
  const auto readBuffer = std::make_unique_for_overwrite<char[]>(kReplyReadBytes);
  // The bytes read and not yet handed on; pending.bytes()[0, scanned) holds no line feed.
  ReplyLineBuffer pending(maximumLineBytes);
  std::size_t scanned = 0;
  for (;;) {
    ssize_t count;
    do {
      count = ::read(descriptor, readBuffer.get(), kReplyReadBytes);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return ReplyStreamEnd::closed;  // end of stream, or a read error
    pending.append(std::string_view(readBuffer.get(), static_cast<std::size_t>(count)));

    std::size_t lineStart = 0;
    for (;;) {
      const std::string_view bytes = pending.bytes();
      const void* feed = std::memchr(bytes.data() + scanned, '\n', bytes.size() - scanned);
      if (feed == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
      const std::size_t length = end - lineStart;
      if (length > maximumLineBytes) return ReplyStreamEnd::lineTooLong;
      if (lineStart == 0 && length > kCopiedLineBytes) {
        // The line is the buffer's head (a long line always is: what preceded it was handed on
        // after the read that ended it).
        onLine(pending.takeLine(length));
        scanned = 0;
        continue;
      }
      onLine(pending.copyLine(lineStart, length));
      lineStart = scanned = end + 1;
    }
    // A line without its end yet is kept only up to the limit, so that a peer that never ends
    // one cannot make us buffer without bound.
    if (pending.bytes().size() - lineStart > maximumLineBytes) return ReplyStreamEnd::lineTooLong;
    pending.erase(lineStart);
    scanned = pending.bytes().size();
  }
}

}  // namespace vessamoor
