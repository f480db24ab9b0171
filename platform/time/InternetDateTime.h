#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/Date.h"

namespace platform {

// `time` as RFC 3339 text in UTC with milliseconds: "2026-12-16T10:00:00.123Z". Thread-safe.
std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

// The same text for a Date. The fraction is cut to milliseconds (rounded down). Years outside
// 0000 to 9999 have no such text; check with `hasInternetDateTime` first.
std::string formatInternetDateTime(Date time);
bool hasInternetDateTime(Date time);

// A text of the internet date-time profile with a fraction of a second, as read.
struct InternetDateTimeText {
  Date time;                       // UTC, the fraction kept to the µs
  std::size_t fractionDigits = 0;  // one or more
  bool utc = false;                // "Z" rather than an offset
};

// Reads "YYYY-MM-DDTHH:MM:SS.f" with any number of fraction digits (one at least) and "Z" or
// "+HH:MM" / "-HH:MM", nothing before or after; none for anything else (no fraction, no zone, a
// date alone, lower-case "t" or "z", a blank for "T") or an impossible calendar value. Pure.
std::optional<InternetDateTimeText> readInternetDateTime(std::string_view text);

// Reads exactly what the formatters write: a fraction of one to six digits and "Z".
std::optional<Date> parseInternetDateTime(std::string_view text);

}  // namespace platform
