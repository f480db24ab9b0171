#pragma once

// Mending a call line that the JSON parser refused for a fault in its text rather than in its
// syntax, so that its id can still be read and the fault named (see CallLine.h).

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fileprovider {

enum class MemberFaultKind {
  unpairedSurrogate,        // a string inside the member's value has one
  unpairedSurrogateInName,  // the member's own name has one
  numberOutOfRange,
};

// What the parser cannot take in that sits inside a member of the top-level object.
struct MemberFault {
  std::size_t member;  // the member's place in the object: 0 for the first
  MemberFaultKind kind;
};

struct RepairedLine {
  // The line with each fault replaced by bytes of the same length that the parser takes: a byte
  // that is not UTF-8 by a space, an escaped surrogate without its partner by "\uFFFD", a number
  // out of range by "0.0" and spaces (a double, so that an id stays refused). Followed by
  // simdjson::SIMDJSON_PADDING bytes of room.
  std::string text;
  bool invalidUtf8 = false;
  // The first, in text order, when the line is an object.
  std::optional<MemberFault> memberFault;
};

// Looks through `line` once. Whether the line is JSON otherwise is left to the parser that reads
// the repaired text: bytes that are not UTF-8 aside (which read as spaces), a repair never turns
// a text that breaks JSON's syntax into one that keeps it, nor the other way round. `parser`
// tries the numbers that may be out of range, so that the range is exactly the one it reads; it
// must not hold a document the caller still reads.
RepairedLine repairCallLine(std::string_view line, simdjson::dom::parser& parser);

}  // namespace platform::fileprovider
