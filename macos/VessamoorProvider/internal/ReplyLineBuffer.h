#pragma once

// The read loop's pending bytes: the lines of the last read, then a line still gathering.

#include <cstddef>
#include <string>
#include <string_view>

#include "macos/VessamoorProvider/internal/ReplyLine.h"
#include "platform/memory/ReservedBytes.h"

namespace vessamoor {

// The most that one read of the loop adds to a partial line.
inline constexpr std::size_t kReplyReadBytes = 65536;

// Holds what the read loop has read and not yet handed on, and hands it on as lines in memory
// of their own size. Not thread-safe: the read loop's own.
//
// Room for each read and the JSON reader's padding after it is made before the read lands. Up to
// 1 MiB the bytes are in a string that doubles as it fills, in blocks that the heap hands back
// already backed. Past that the line is a big reply, and room is reserved once for the longest
// line taken (`maximumLineBytes` and one read more), in a mapping of its own advised for large
// pages: that spares the reply every later copy into a buffer twice the size and backs it one
// large page per fault. Where memory is overcommitted (Linux's default) the room is address
// space, not memory: a page is backed only once bytes land in it. Under a strict overcommit
// policy or an address-space limit it counts in full while the line gathers, and where it is
// refused the string goes on doubling. The reservation is held only while the line gathers: the
// line leaves in it, cut down in place to the line's own size, so that the room is given back
// before the line waits and is read.
//
// Worth it in bench_enumeration (the reservation and the advice switched off and on in one run,
// three rounds): listItems of 1,000,000 items (a 345 MB reply) took 1.52-1.66 s with it against
// 2.25-2.57 s doubling all the way, and enumerateChanges of them against decoding the reply
// alone 1.7 against 2.3 (goal 2); at 100,000 items listItems took 137-154 ms against
// 221-251 ms. The read loop alone, per 345 MB line: 231 ms, 373 ms reserved once without the
// advice, 904 ms doubling. The room is a mapping of its own, not a string, so that the line can
// leave in it: cut down in place, listItems of 1,000,000 items took 1.78 s against 1.78 s handing
// over the whole reservation (at 100,000 items 69 against 68 ms), where copying the line out into
// a string of its own size took 2.59 s against 2.13 s (3.01 s against 2.21 s without large-page
// advice on the copy).
class ReplyLineBuffer {
 public:
  // `maximumLineBytes`: the longest line the loop takes.
  explicit ReplyLineBuffer(std::size_t maximumLineBytes);
  ReplyLineBuffer(const ReplyLineBuffer&) = delete;
  ReplyLineBuffer& operator=(const ReplyLineBuffer&) = delete;

  // The bytes held, in stream order.
  std::string_view bytes() const;
  // Appends one read of at most kReplyReadBytes, making room first as told above; what is held
  // stays. The loop never lets the bytes held grow past `maximumLineBytes` and one read. Throws
  // std::bad_alloc when even doubling fails.
  void append(std::string_view read);

  // The `length` bytes from `start` as a line, copied out into a string of its own size; the
  // buffer keeps them.
  [[nodiscard]] ReplyLine copyLine(std::size_t start, std::size_t length) const;
  // The first `length` bytes as a line, which a line feed follows; both leave the buffer, and
  // what followed them (less than one read) moves to a new small string. A line that gathered in
  // the room reserved for a big line leaves in it, cut down to the line; one in the string is
  // copied out, and the string goes.
  [[nodiscard]] ReplyLine takeLine(std::size_t length);
  // Drops the first `count` bytes (lines copied out already).
  void erase(std::size_t count);

  // Whether the bytes are in the room reserved for a big line.
  bool reserved() const { return reserved_.capacity() != 0; }

 private:
  const std::size_t maximumLineBytes_;
  std::string string_;                // the bytes, unless they are in `reserved_`
  platform::ReservedBytes reserved_;  // the bytes of a big line, once room is reserved for it
};

}  // namespace vessamoor
