#include "macos/VessamoorProvider/internal/ReplyLineBuffer.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/memory/LargePages.h"

namespace vessamoor {
namespace {

// Up to this much held, the string doubles; beyond it, one reservation.
constexpr std::size_t kDoublingBytes = std::size_t{1} << 20;

std::string smallString() {
  std::string bytes;
  bytes.reserve(kReplyReadBytes + kJsonReadPadding);
  return bytes;
}

}  // namespace

ReplyLineBuffer::ReplyLineBuffer(std::size_t maximumLineBytes)
    : maximumLineBytes_(maximumLineBytes), string_(smallString()) {}

std::string_view ReplyLineBuffer::bytes() const {
  if (reserved()) return {reserved_.data(), reserved_.size()};
  return string_;
}

void ReplyLineBuffer::append(std::string_view read) {
  assert(read.size() <= kReplyReadBytes);
  if (reserved()) {
    // A partial line never exceeds the limit here (the loop ends first), so the room suffices.
    assert(reserved_.size() + read.size() + kJsonReadPadding <= reserved_.capacity());
    reserved_.append(read);
    return;
  }
  const std::size_t needed = string_.size() + read.size() + kJsonReadPadding;
  if (needed > string_.capacity()) {
    if (string_.size() >= kDoublingBytes &&
        maximumLineBytes_ <= std::numeric_limits<std::size_t>::max() / 2) {
      try {
        platform::ReservedBytes room(
            std::max(needed, maximumLineBytes_ + kReplyReadBytes + kJsonReadPadding));
        // Advised before anything lands in it, the bytes copied over included.
        platform::adviseLargePages(room.data(), room.capacity());
        room.append(string_);
        room.append(read);
        reserved_ = std::move(room);
        string_ = std::string();
        return;
      } catch (const std::bad_alloc&) {
        // Refused: the string goes on doubling.
      }
    }
    string_.reserve(std::max(needed, 2 * string_.capacity()));
  }
  string_.append(read);
}

ReplyLine ReplyLineBuffer::copyLine(std::size_t start, std::size_t length) const {
  std::string line;
  line.reserve(length + kJsonReadPadding);
  line.append(bytes().substr(start, length));
  return ReplyLine(std::move(line));
}

ReplyLine ReplyLineBuffer::takeLine(std::size_t length) {
  assert(length < bytes().size() && bytes()[length] == '\n');
  std::string rest = smallString();
  rest.append(bytes().substr(length + 1));
  if (reserved()) {
    reserved_.truncate(length);
    reserved_.giveBackAllBut(kJsonReadPadding);
    ReplyLine line(std::exchange(reserved_, platform::ReservedBytes()));
    string_ = std::move(rest);
    return line;
  }
  ReplyLine line = copyLine(0, length);
  string_ = std::move(rest);
  return line;
}

void ReplyLineBuffer::erase(std::size_t count) {
  assert(!reserved() || count == 0);  // the loop takes a big line whole, never a part of it
  string_.erase(0, count);
}

}  // namespace vessamoor
