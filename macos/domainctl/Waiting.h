#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/semaphore/Semaphore.h"

namespace domainctl {

// Makes one platform call that completes on a thread of the platform's choosing synchronous.
// `start` makes the call and hands it `deliver` as the completion's work: `deliver` stores the
// completion's values in the record and then signals a semaphore (initial value 0) once. The
// caller waits on that semaphore without a time limit and then reads the record, so the signal
// orders the write before the read. When the platform never completes, this never returns.
template <class Record>
Record waitForCompletion(const std::function<void(std::function<void(Record)> deliver)>& start) {
  struct Shared {
    Record record{};
    platform::Semaphore semaphore{0};
  };
  auto shared = std::make_shared<Shared>();
  start([shared](Record record) {
    shared->record = std::move(record);
    shared->semaphore.signal();
  });
  shared->semaphore.wait();
  return std::move(shared->record);
}

}  // namespace domainctl
