/*
 * Quotes text for a fault message, cut to at most maxBytes without splitting a UTF-8 character,
 * escaping quotes and backslashes and writing control bytes as \xNN.
 */
#include "platform/fileprovider/ChannelFault.h"

#include <cstdio>

namespace platform::fileprovider {

std::string quotedForFault(std::string_view text, std::size_t maxBytes) {
  bool cut = false;
  if (text.size() > maxBytes) {
    std::size_t end = maxBytes;
    // Back up over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string quoted = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += ch;
    }
  }
  // The ellipsis marks a cut.
  if (cut) quoted += "...";
  quoted += '"';
  return quoted;
}

}  // namespace platform::fileprovider
