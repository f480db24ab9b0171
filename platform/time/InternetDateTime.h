#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `time` as RFC 3339 text in UTC with milliseconds: "2026-12-16T10:00:00.123Z". Thread-safe.
std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

// The same text for a time kept to the microsecond, which reaches years that the clock's own
// nanoseconds do not (0000 to 9999). The fraction is cut to milliseconds (rounded down).
// Years outside 0000 to 9999 have no such text; check with `hasInternetDateTime` first.
std::string formatInternetDateTime(std::chrono::sys_time<std::chrono::microseconds> time);
bool hasInternetDateTime(std::chrono::sys_time<std::chrono::microseconds> time);

// Reads what the formatters write: "YYYY-MM-DDTHH:MM:SS" with a fraction of one to six digits
// and "Z", nothing before or after; none for anything else or an impossible calendar value.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parseInternetDateTime(
    std::string_view text);

}  // namespace platform
