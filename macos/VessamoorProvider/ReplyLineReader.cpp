#include "macos/VessamoorProvider/ReplyLineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/memory/LargePages.h"

namespace vessamoor {
namespace {

constexpr std::size_t kReadBytes = 65536;
// A line up to this long is copied out and the buffer kept; a longer one takes the buffer.
constexpr std::size_t kCopiedLineBytes = kReadBytes;
// Up to this much pending, the buffer doubles as it fills, in blocks that the heap hands back
// already backed once earlier replies freed them. A longer line is a big reply: every block of
// that size is a fresh mapping whose pages each fault when first touched, and page faults, not
// copies, are what a big reply costs most. So the buffer is then reserved at once for the
// longest line taken, with large pages: that reserves address space, not memory (a page is
// backed only once bytes land in it), spares the reply every later copy into a buffer twice the
// size, and backs it one large page per fault.
constexpr std::size_t kDoublingBytes = std::size_t{1} << 20;

std::string freshBuffer() {
  std::string buffer;
  buffer.reserve(kReadBytes + kJsonReadPadding);
  return buffer;
}

// Room for `incoming` more bytes after those `pending` holds, and the reader's padding after
// them.
void makeRoom(std::string& pending, std::size_t incoming, std::size_t maximumLineBytes) {
  const std::size_t needed = pending.size() + incoming + kJsonReadPadding;
  if (needed <= pending.capacity()) return;
  if (pending.size() < kDoublingBytes ||
      maximumLineBytes > std::numeric_limits<std::size_t>::max() / 2) {
    pending.reserve(std::max(needed, 2 * pending.capacity()));
    return;
  }
  // A partial line never exceeds the limit here (reading ends first), so this is all it needs.
  std::string whole;
  try {
    whole.reserve(std::max(needed, maximumLineBytes + kReadBytes + kJsonReadPadding));
  } catch (const std::bad_alloc&) {
    // Address space that is short (a strict overcommit policy): grow only as the line does.
    pending.reserve(std::max(needed, 2 * pending.capacity()));
    return;
  }
  // Advised before anything lands in it, the bytes copied over included.
  platform::adviseLargePages(whole.data(), whole.capacity());
  whole.append(pending);
  pending = std::move(whole);
}

}  // namespace

ReplyStreamEnd readReplyLines(int descriptor, std::size_t maximumLineBytes,
                              const std::function<void(std::string line)>& onLine) {
  // Each read lands in this small buffer, which stays in the cache, and is then appended to the
  // pending bytes: one write to fresh memory per byte.
  const auto readBuffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  // The bytes read and not yet handed on; pending[0, scanned) holds no line feed.
  std::string pending = freshBuffer();
  std::size_t scanned = 0;
  for (;;) {
    ssize_t count;
    do {
      count = ::read(descriptor, readBuffer.get(), kReadBytes);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return ReplyStreamEnd::closed;  // end of stream, or a read error
    makeRoom(pending, static_cast<std::size_t>(count), maximumLineBytes);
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
