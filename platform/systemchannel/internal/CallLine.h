#pragma once

// Reading one line of the system channel's input as a call: its JSON text, its object and its
// id, or the fault that refuses it.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/systemchannel/ChannelFault.h"
#include "platform/systemchannel/internal/CallIdSet.h"

namespace platform::fileprovider {

// A line that holds a call: an object with an id not used before. The call word and the other
// members are left to the call's handler.
struct CallLine {
  std::int64_t id;
  simdjson::dom::object object;  // valid until `parser` parses again
};

// A line refused before its call word is looked at. `id` is the line's id whenever it could be
// read, so that the system learns which of its calls failed.
struct RefusedLine {
  std::optional<std::int64_t> id;
  ChannelFault fault;
};

using ReadLine = std::variant<CallLine, RefusedLine>;

// Reads `line` with `parser`, and records its id in `usedIds` as soon as it is read (a line
// refused for a fault after its id uses the id up too). `line` must be followed by
// simdjson::SIMDJSON_PADDING readable bytes (LineReader leaves them).
//
// The faults, in the order they are looked for:
//   invalidUtf8   a byte that is not UTF-8. The id is still read, as if each such byte were a
//                 space, when the line is then a JSON object with an integer id (and when that
//                 id is a repeated one, the line is refused as repeatedId).
//   notJson       not one JSON text, or one nested deeper than `parser` goes
//   notAnObject   JSON, but no object
//   badId         no "id" (a null one counts as none), or not a signed 64-bit integer
//   repeatedId    an id that `usedIds` holds already
//   badMember     well-formed JSON whose text stands for what the channel cannot take in: a string
//                 (or a member's name) with an escaped surrogate that has no partner, or a number
//                 out of the range of a 64-bit integer or a double. The description names the
//                 top-level member that holds it.
// Not thread-safe; `parser` and `usedIds` are the caller's, for one line at a time.
ReadLine readCallLine(simdjson::dom::parser& parser, CallIdSet& usedIds, std::string_view line);

}  // namespace platform::fileprovider
