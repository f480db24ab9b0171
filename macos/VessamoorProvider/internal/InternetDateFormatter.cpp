#include "macos/VessamoorProvider/internal/InternetDateFormatter.h"

#include "platform/time/InternetDateTime.h"

namespace vessamoor {

std::optional<platform::Date> InternetDateFormatter::date(std::string_view text) const {
  const auto read = platform::readInternetDateTime(text);
  if (!read) return std::nullopt;
  return read->time;
}

const InternetDateFormatter& modifiedAtDateFormatter() {
  // Made once, on first use; C++ makes the initialisation thread-safe, and the parser holds no
  // state, so concurrent use needs no lock.
  static const InternetDateFormatter formatter;
  return formatter;
}

}  // namespace vessamoor
