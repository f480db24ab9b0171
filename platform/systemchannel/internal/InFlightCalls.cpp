#include "platform/systemchannel/internal/InFlightCalls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>

namespace platform::fileprovider {

InFlightCalls::InFlightCalls(std::size_t limit)
    : limit_(limit), freed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  assert(limit > 0);
  // Without it the reader could never be woken again: no channel can run.
  if (!freed_) std::abort();
}

bool InFlightCalls::tryAcquire() {
  std::lock_guard lock(mutex_);
  if (count_ >= limit_) {
    refused_ = true;
    return false;
  }
  if (refused_) {
    refused_ = false;
    std::uint64_t signals = 0;
    (void)!::read(freed_.get(), &signals, sizeof signals);  // not readable until the next refusal
  }
  ++count_;
  return true;
}

void InFlightCalls::release() {
  std::lock_guard lock(mutex_);
  assert(count_ > 0);
  --count_;
  // While a place is refused only answers change the count, so it comes down from the bound once.
  if (refused_ && count_ == limit_ - 1) {
    const std::uint64_t signal = 1;
    (void)!::write(freed_.get(), &signal, sizeof signal);
  }
}

}  // namespace platform::fileprovider
