#pragma once

// How the read loop's buffer grows while a reply line gathers in it.

#include <cstddef>
#include <string>

namespace vessamoor {

// The most that one read of the loop adds to a partial line.
inline constexpr std::size_t kReplyReadBytes = 65536;

// Makes room in `pending` for `incoming` more bytes and the JSON reader's padding after them,
// keeping what it holds. Up to 1 MiB the buffer doubles as it fills, in blocks that the heap
// hands back already backed. Past that the line is a big reply, and the buffer is reserved once
// for the longest line taken (`maximumLineBytes` and one read more) and advised for large pages:
// that reserves address space, not memory (a page is backed only once bytes land in it), spares
// the reply every later copy into a buffer twice the size, and backs it one large page per fault.
// Where that reservation fails (address space that is short under a strict overcommit policy),
// the buffer goes on doubling. Throws std::bad_alloc when even that fails.
//
// Worth it in bench_enumeration (listItems and enumerateChanges, the reservation and the advice
// switched off and on in one run): a 345 MB listing of 1,000,000 items read 1.6 s with, 2.7 s
// doubling instead; 0.10 s against 0.15-0.18 s at 100,000 items. The read loop alone: 231 ms
// against 904 ms per 345 MB line (373 ms reserved once without the advice).
void makeRoomForReplyLine(std::string& pending, std::size_t incoming, std::size_t maximumLineBytes);

}  // namespace vessamoor
