#pragma once

// The one answer of a system channel call, whatever the extension does with its handlers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/systemchannel/internal/ChannelCore.h"
#include "platform/systemchannel/internal/InFlightCalls.h"

namespace platform::fileprovider {

// The one answer of a call, shared by the completion handlers (or the observer) that the
// extension gets. The first `claim` wins, and gives up the call's ticket; a later one is the
// extension's fault and is logged.
// When the last holder lets go of a call that was never answered, the call is answered with the
// unanswered fault: as an error answer, or, for an enumeration, as its end event
// finishEnumeratingWithError. For a call with a progress object, answering it tells the
// progress table that it finished. Thread-safe.
class CallAnswer {
 public:
  enum class Kind { answer, enumeration };

  CallAnswer(std::shared_ptr<ChannelCore> core, std::int64_t id, Kind kind, bool hasProgress,
             CallTicket ticket);
  ~CallAnswer();
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  // True for the first call only; `what` names the extension's call in the log line of a
  // repeat.
  [[nodiscard]] bool claim(std::string_view what);
  bool claimed() const { return claimed_.load(); }
  // Logs a call of the extension that came after the answer (such as an event after the end).
  void logLate(std::string_view what) const;

  std::int64_t id() const { return id_; }
  ChannelCore& core() const { return *core_; }

 private:
  const std::shared_ptr<ChannelCore> core_;
  const std::int64_t id_;
  const Kind kind_;
  const bool hasProgress_;
  std::atomic<bool> claimed_{false};
  CallTicket ticket_;  // given up by the claim that wins
};

}  // namespace platform::fileprovider
