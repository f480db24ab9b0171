#pragma once

// The date parser of the host protocol's "modifiedAt".

#include <optional>
#include <string_view>

#include "platform/time/Date.h"

namespace vessamoor {

// Reads the internet date-time profile with a fraction of a second:
// "YYYY-MM-DDTHH:MM:SS.fff" followed by "Z" or "+HH:MM" / "-HH:MM". Any number of fraction
// digits is read (kept to the microsecond); no date for anything else (no fraction, no zone,
// a date alone, lower-case "t" or "z", a blank for "T", impossible calendar values).
class InternetDateFormatter {
 public:
  std::optional<platform::Date> date(std::string_view text) const;
};

// The process's one date parser for "modifiedAt", made on first use. Thread-safe, never fails,
// never logs.
const InternetDateFormatter& modifiedAtDateFormatter();

}  // namespace vessamoor
