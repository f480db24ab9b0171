#pragma once

// A quick look at a reply line for its id, so that the transport finds the waiting call without
// decoding the line, and the call's own strict reading is the one walk of a big reply.
//
// Worth it in bench_enumeration (switched off and on in one run, three rounds: without it every
// line has its id decoded alone first, a second walk): listItems of 1,000,000 items took
// 1.41-1.42 s with it against 1.96-2.18 s without, and enumerateChanges of them 2.0-2.3 s against
// 2.6-2.9 s (against decoding the reply alone 1.5-1.9 against 2.0-2.1, goal 2).

#include <optional>
#include <string>
#include <string_view>

namespace vessamoor {

// The contents of the first member named "id" when it is a string without a backslash and every
// member before it (at most a few) has a plain name and a string, number or literal value; none
// when the look does not get that far. Nothing else is checked, so on a line that decodes it
// names the id that decode<BackendResponseIdentifier> reads, and on any other line it is only a
// guess that a strict reading has to confirm. Pure; any thread.
[[nodiscard]] std::optional<std::string> guessReplyIdentifier(std::string_view line);

}  // namespace vessamoor
