#pragma once

// The transport's read loop: the host app's byte stream cut into reply lines.

#include <cstddef>
#include <functional>
#include <string>

namespace vessamoor {

// Why reading ended.
enum class ReplyStreamEnd { closed, lineTooLong };

// Reads `descriptor` (blocking) until end of stream or a read error (`closed`; EINTR is read
// again), handing `onLine` every run of bytes that ends at a line feed, without the line feed
// and otherwise unchanged, in stream order. Bytes after the last line feed are dropped.
//
// Each line is a string of its own with at least kJsonReadPadding bytes of spare capacity, so
// that the JSON reader decodes it in place. A long line is handed over as the very buffer that
// gathered it (moved, never copied), and reading goes on in a small new one, so no reply's
// memory outlives its line; short lines are copied out of a small buffer that is kept.
//
// A line longer than `maximumLineBytes` (without its line feed) ends reading at once with
// `lineTooLong`; no more than that limit plus one read is ever buffered, ended or not.
// Throws std::bad_alloc when memory runs out. Runs on the caller's thread; the descriptor is not
// owned.
ReplyStreamEnd readReplyLines(int descriptor, std::size_t maximumLineBytes,
                              const std::function<void(std::string line)>& onLine);

}  // namespace vessamoor
