/*
 * Converts between Date values and RFC 3339 text. Formatting floors the time to a civil day and a
 * time of day with std::chrono calendar types, and prints milliseconds. Reading checks the fixed
 * 20-character prefix with readDigits, collects any number of fraction digits, then a zone, and
 * builds the UTC time by subtracting the offset. parseInternetDateTime narrows the reader to what
 * the formatters write: "Z" and at most six fraction digits.
 */
#include "platform/time/InternetDateTime.h"

#include <cstdint>
#include <cstdio>

namespace platform {

namespace {

// Reads `count` decimal digits at `at`; false when any is missing or not a digit.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // Bounds are checked before any index, so a short text fails instead of being read past its end.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string formatInternetDateTime(std::chrono::system_clock::time_point time) {
  return formatInternetDateTime(std::chrono::floor<std::chrono::microseconds>(time));
}

bool hasInternetDateTime(Date time) {
  using namespace std::chrono;
  // The year is taken from the floored day; the 0 to 9999 range matches the four digits that %04d
  // prints.
  const year y = year_month_day(floor<days>(time)).year();
  return y >= year(0) && y <= year(9999);
}

std::string formatInternetDateTime(Date time) {
  using namespace std::chrono;
  // Calendar arithmetic instead of gmtime, which cannot be trusted with years before 1900;
  // floor, not truncation, so that times before 1970 keep a non-negative fraction.
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> clock(time - day);
  // subseconds is never negative, so this cast rounds down; for example 123987 µs becomes 123 ms.
  const auto millis = duration_cast<milliseconds>(clock.subseconds()).count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(millis));
  return text;
}

std::optional<InternetDateTimeText> readInternetDateTime(std::string_view text) {
  using namespace std::chrono;
  // The fixed part: "YYYY-MM-DDTHH:MM:SS." (20 characters).
  int yearValue, monthValue, dayValue, hour, minute, second;
  // readDigits checks its own bounds, and the size test protects the separator indexes, which all
  // lie below 20.
  if (!readDigits(text, 0, 4, yearValue) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, monthValue) || text[7] != '-' || !readDigits(text, 8, 2, dayValue) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second) ||
      text[19] != '.') {
    return std::nullopt;
  }
  // The fraction: one digit or more, kept to the microsecond.
  std::size_t at = 20;
  std::int64_t micros = 0;
  std::int64_t scale = 100000;
  // scale reaches 0 after the sixth digit, so further digits add nothing. ".5" gives 500000 µs,
  // and ".1234567" gives 123456 µs.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    micros += (text[at] - '0') * scale;
    scale /= 10;
  }
  if (at == 20) return std::nullopt;
  // The zone: "Z" or "+HH:MM" / "-HH:MM", and nothing after it.
  int offsetMinutes = 0;
  // UTC holds only when "Z" is the very last character.
  const bool utc = at + 1 == text.size() && text[at] == 'Z';
  if (!utc) {
    int offsetHours, offsetMins;
    if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') ||
        !readDigits(text, at + 1, 2, offsetHours) || text[at + 3] != ':' ||
        !readDigits(text, at + 4, 2, offsetMins) || offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -330 minutes; subtracting it below turns 10:00 local into 15:30 UTC.
    offsetMinutes = (offsetHours * 60 + offsetMins) * (text[at] == '-' ? -1 : 1);
  }
  const year_month_day ymd{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                           day{static_cast<unsigned>(dayValue)}};
  // ok() rejects dates such as 2023-02-30, and a leap second of 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return InternetDateTimeText{Date(sys_days(ymd)) + hours(hour) + minutes(minute) +
                                  seconds(second) + microseconds(micros) - minutes(offsetMinutes),
                              at - 20, utc};
}

std::optional<Date> parseInternetDateTime(std::string_view text) {
  const auto read = readInternetDateTime(text);
  // Texts with an offset or seven or more fraction digits are read successfully by
  // readInternetDateTime but refused here.
  if (!read || !read->utc || read->fractionDigits > 6) return std::nullopt;
  return read->time;
}

}  // namespace platform
