#pragma once

// One reply line as the transport's read loop hands it on.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/memory/ReservedBytes.h"

namespace vessamoor {

// The bytes of one reply line (without its line feed), with kJsonReadPadding readable bytes
// after them, so that the JSON reader reads the line in place, in memory of its own size: a
// short line in a string, a long one in the room it gathered in, cut down to it. Move-only.
class ReplyLine {
 public:
  // `bytes`' capacity must leave kJsonReadPadding spare bytes.
  explicit ReplyLine(std::string bytes);
  // `bytes` must have kJsonReadPadding bytes of room after them.
  explicit ReplyLine(platform::ReservedBytes bytes);
  ReplyLine(ReplyLine&&) noexcept = default;
  ReplyLine& operator=(ReplyLine&&) noexcept = default;
  ReplyLine(const ReplyLine&) = delete;
  ReplyLine& operator=(const ReplyLine&) = delete;

  std::string_view text() const;
  PaddedText padded() const { return PaddedText{text()}; }
  std::size_t size() const { return text().size(); }
  // The memory it holds: the bytes, the padding, and the rounding of the block that holds them.
  std::size_t heldBytes() const;

 private:
  std::variant<std::string, platform::ReservedBytes> bytes_;
};

}  // namespace vessamoor
