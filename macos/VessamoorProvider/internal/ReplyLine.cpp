/*
 * Holds one reply line either in a string or in a reserved block, and answers its text and the
 * memory it holds from whichever of the two is present; each constructor checks, in debug builds,
 * that the padding room is there.
 */
#include "macos/VessamoorProvider/internal/ReplyLine.h"

#include <cassert>
#include <utility>

namespace vessamoor {

ReplyLine::ReplyLine(std::string bytes) : bytes_(std::move(bytes)) {
  assert(std::get<std::string>(bytes_).capacity() - size() >= kJsonReadPadding);
}

ReplyLine::ReplyLine(platform::ReservedBytes bytes) : bytes_(std::move(bytes)) {
  assert(std::get<platform::ReservedBytes>(bytes_).capacity() - size() >= kJsonReadPadding);
}

std::string_view ReplyLine::text() const {
  if (const auto* string = std::get_if<std::string>(&bytes_)) return *string;
  const auto& reserved = std::get<platform::ReservedBytes>(bytes_);
  return {reserved.data(), reserved.size()};
}

std::size_t ReplyLine::heldBytes() const {
  // The + 1 counts the string's terminating null, which its capacity leaves out.
  if (const auto* string = std::get_if<std::string>(&bytes_)) return string->capacity() + 1;
  return std::get<platform::ReservedBytes>(bytes_).capacity();
}

}  // namespace vessamoor
