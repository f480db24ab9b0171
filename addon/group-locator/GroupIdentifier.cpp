#include "addon/group-locator/GroupIdentifier.h"

#include <cstdint>

namespace grouplocator {
namespace {

// The length of the UTF-8 sequence that starts at bytes[0] and is well formed (no overlong
// form, no surrogate, nothing above U+10FFFF), or 0 when it is not.
std::size_t sequenceLength(const unsigned char* bytes, std::size_t available) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The allowed range of the second byte depends on the lead byte (Unicode, table 3-7).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string_view> decodeGroupIdentifier(const char* bytes, std::size_t count) {
  const auto* unsignedBytes = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t at = 0;
  while (at < count) {
    const std::size_t length = sequenceLength(unsignedBytes + at, count - at);
    if (length == 0) return std::nullopt;
    at += length;
  }
  return std::string_view(bytes, count);
}

}  // namespace grouplocator
