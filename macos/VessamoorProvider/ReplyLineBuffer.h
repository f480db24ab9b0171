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
// that spares the reply every later copy into a buffer twice the size and backs it one large
// page per fault. Where memory is overcommitted (Linux's default) it reserves address space, not
// memory: a page is backed only once bytes land in it. Under a strict overcommit policy it counts
// in full against the commit limit while the line gathers, and where the limit refuses it the
// buffer goes on doubling. Throws std::bad_alloc when even that fails.
//
// Worth it in bench_enumeration (the reservation and the advice switched off and on in one run,
// three rounds): listItems of 1,000,000 items (a 345 MB reply) took 1.52-1.66 s with it against
// 2.25-2.57 s doubling all the way, and enumerateChanges of them against decoding the reply
// alone 1.7 against 2.3 (goal 2); at 100,000 items listItems took 137-154 ms against
// 221-251 ms. The read loop alone, per 345 MB line: 231 ms, 373 ms reserved once without the
// advice, 904 ms doubling.
void makeRoomForReplyLine(std::string& pending, std::size_t incoming, std::size_t maximumLineBytes);

}  // namespace vessamoor
