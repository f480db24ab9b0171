#include "macos/VessamoorProvider/ReplyLineBuffer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/memory/LargePages.h"

namespace vessamoor {
namespace {

// Up to this much pending, the buffer doubles; beyond it, one reservation.
constexpr std::size_t kDoublingBytes = std::size_t{1} << 20;

}  // namespace

void makeRoomForReplyLine(std::string& pending, std::size_t incoming,
                          std::size_t maximumLineBytes) {
  const std::size_t needed = pending.size() + incoming + kJsonReadPadding;
  if (needed <= pending.capacity()) return;
  if (pending.size() < kDoublingBytes ||
      maximumLineBytes > std::numeric_limits<std::size_t>::max() / 2) {
    pending.reserve(std::max(needed, 2 * pending.capacity()));
    return;
  }
  // A partial line never exceeds the limit here (reading ends first), so this is all it needs.
  std::string whole;
  try {
    whole.reserve(std::max(needed, maximumLineBytes + kReplyReadBytes + kJsonReadPadding));
  } catch (const std::bad_alloc&) {
    pending.reserve(std::max(needed, 2 * pending.capacity()));
    return;
  }
  // Advised before anything lands in it, the bytes copied over included.
  platform::adviseLargePages(whole.data(), whole.capacity());
  whole.append(pending);
  pending = std::move(whole);
}

}  // namespace vessamoor
