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
// go on once a quarter of the places are free again, so that it wakes once for many answers,
// not once per answer.
//
// The reader waits for that moment on `placesFreed()` with poll, together with whatever else it
// waits for (the system hanging up). Only the reader takes places; answers on any thread give
// them back. Thread-safe.
class InFlightCalls {
 public:
  explicit InFlightCalls(std::size_t limit);
  InFlightCalls(const InFlightCalls&) = delete;
  InFlightCalls& operator=(const InFlightCalls&) = delete;

  // Takes a place, unless the calls are at the bound or, once they have been, until a quarter
  // of the places are free again.
  [[nodiscard]] bool tryAcquire();
  void release();

  // Readable from the moment a refused `tryAcquire` may succeed, until it does.
  int placesFreed() const { return freed_.get(); }

 private:
  // For speed: bench_extension_program writes 10,000 lookups at once, past the default bound of
  // 4,096. Its "program item calls rate" against going on at the first free place, in one run:
  // 11% higher (the median of six runs, 5% to 17%).
  std::size_t resumeAt() const { return limit_ - (limit_ + 3) / 4; }

  const std::size_t limit_;
  const UniqueFd freed_;  // an eventfd
  std::mutex mutex_;
  std::size_t count_ = 0;
  bool refused_ = false;  // a place was refused, and the count has not come down to resumeAt()
};

}  // namespace platform::fileprovider
