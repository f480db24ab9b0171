#include "macos/VessamoorProvider/InternetDateFormatter.h"

#include <cstddef>
#include <cstdint>

namespace vessamoor {

namespace {

// Reads `count` decimal digits at `at`; false when any is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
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

std::optional<Date> InternetDateFormatter::date(std::string_view text) const {
  using namespace std::chrono;
  // The fixed part: "YYYY-MM-DDTHH:MM:SS." (20 characters).
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second) || text[19] != '.') {
    return std::nullopt;
  }
  // The fraction: one digit or more, kept to the microsecond.
  std::size_t at = 20;
  std::int64_t micros = 0;
  std::int64_t scale = 100000;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    micros += (text[at] - '0') * scale;
    scale /= 10;
  }
  if (at == 20) return std::nullopt;
  // The zone: "Z" or "+HH:MM" / "-HH:MM", and nothing after it.
  int offsetMinutes = 0;
  if (at + 1 == text.size() && text[at] == 'Z') {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours, offsetMins;
    if (!digits(text, at + 1, 2, offsetHours) || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offsetMins) || offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes = (offsetHours * 60 + offsetMins) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Date(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) +
         microseconds(micros) - minutes(offsetMinutes);
}

const InternetDateFormatter& modifiedAtDateFormatter() {
  // Made once, on first use; C++ makes the initialisation thread-safe, and the parser holds no
  // state, so concurrent use needs no lock.
  static const InternetDateFormatter formatter;
  return formatter;
}

}  // namespace vessamoor
