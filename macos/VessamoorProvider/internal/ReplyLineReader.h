#pragma once

// The transport's read loop: the host app's byte stream cut into reply lines.

#include <cstddef>
#include <functional>

#include "macos/VessamoorProvider/internal/ReplyLine.h"

namespace vessamoor {

// Why reading ended.
enum class ReplyStreamEnd { closed, lineTooLong };

// Reads `descriptor` (blocking) until end of stream or a read error (`closed`; EINTR is read
// again), handing `onLine` every run of bytes that ends at a line feed, without the line feed
// and otherwise unchanged, in stream order. Bytes after the last line feed are dropped. The next
// read comes only once `onLine` has returned.
//
// Each line is handed over in memory of its own size, with the JSON reader's padding after it
// (ReplyLine). A short line (up to one read) is copied out of a small buffer that is kept; a
// longer one gathers in a buffer grown for it (ReplyLineBuffer) and leaves with the room
// reserved for it cut down to it, or copied out of the string it doubled in; reading goes on in
// a small new buffer. So no room reserved for a line outlives its gathering, and no reply's
// memory outlives its line.
//
// A line longer than `maximumLineBytes` (without its line feed) ends reading at once with
// `lineTooLong`; no more than that limit plus one read is ever buffered, ended or not.
// Throws std::bad_alloc when memory runs out. Runs on the caller's thread; the descriptor is not
// owned.
ReplyStreamEnd readReplyLines(int descriptor, std::size_t maximumLineBytes,
                              const std::function<void(ReplyLine line)>& onLine);

}  // namespace vessamoor
