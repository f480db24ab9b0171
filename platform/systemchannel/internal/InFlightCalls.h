#pragma once

// The system channel's bound on the calls accepted and not yet answered.

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/fd/UniqueFd.h"

namespace platform::fileprovider {

// One call's place among the calls in flight. Copies share it; it is given back when the last
// copy goes, so whatever holds the call (a task, a completion handler, an observer) holds it.
using CallTicket = std::shared_ptr<void>;

// Counts the calls in flight up to a bound. At the bound the reader stops reading, so that calls
// that the system sends faster than they are answered wait in its pipe, not in memory; it may
// go on as soon as a place is free again. It is woken once for the answers that come until it
// takes a place, not once per answer.
//
// The reader waits for that moment on `placesFreed()` with poll, together with whatever else it
// waits for (the system hanging up). Only the reader takes places; answers on any thread give
// them back. Thread-safe.
class InFlightCalls {
 public:
  explicit InFlightCalls(std::size_t limit);
  InFlightCalls(const InFlightCalls&) = delete;
  InFlightCalls& operator=(const InFlightCalls&) = delete;

  // Takes a place, unless the calls are at the bound.
  [[nodiscard]] bool tryAcquire();
  void release();

  // Readable from the moment a refused `tryAcquire` may succeed, until it does.
  int placesFreed() const { return freed_.get(); }

 private:
  const std::size_t limit_;
  const UniqueFd freed_;  // an eventfd
  std::mutex mutex_;
  std::size_t count_ = 0;
  bool refused_ = false;  // a place was refused, and none has been taken since
};

}  // namespace platform::fileprovider
