/*
 * Gives each call exactly one answer. The first claim marks the call answered, ends its progress
 * entry when it has one, and releases its ticket. When the object is destroyed unclaimed, it
 * answers with the unanswered fault instead.
 */
#include "platform/systemchannel/internal/CallAnswer.h"

#include <string>

#include "platform/systemchannel/ErrorJson.h"

namespace platform::fileprovider {

CallAnswer::CallAnswer(std::shared_ptr<ChannelCore> core, std::int64_t id, Kind kind,
                       bool hasProgress, CallTicket ticket)
    : core_(std::move(core)),
      id_(id),
      kind_(kind),
      hasProgress_(hasProgress),
      ticket_(std::move(ticket)) {}

CallAnswer::~CallAnswer() {
  if (claimed_.load()) return;
  // Progress is finished here exactly as in claim, so an abandoned call leaves no progress entry
  // behind.
  if (hasProgress_) core_->progress.finish(id_);
  const ChannelFault fault{ChannelFaultCode::unanswered,
                           "the extension let go of the call without answering it"};
  // An ordinary call gets the fault as its error answer. An enumeration gets a normal answer
  // carrying the finishEnumeratingWithError end event, so the fault is also logged.
  if (kind_ == Kind::answer) {
    core_->writeFault(id_, fault);
    return;
  }
  core_->logger.error("call " + std::to_string(id_) + ": " + fault.description);
  core_->writeAnswer(id_, [fault](JsonWriter& json) {
    json.key("event").string("finishEnumeratingWithError").key("error");
    writeErrorJson(json, faultError(fault));
  });
}

bool CallAnswer::claim(std::string_view what) {
  // exchange tests and sets in one step, so when two handlers race only one of them reads false
  // and wins.
  if (claimed_.exchange(true)) {
    logLate(what);
    return false;
  }
  if (hasProgress_) core_->progress.finish(id_);
  ticket_.reset();
  return true;
}

void CallAnswer::logLate(std::string_view what) const {
  core_->logger.error("call " + std::to_string(id_) + ": the extension called " +
                      std::string(what) + " after the call was answered; ignored");
}

}  // namespace platform::fileprovider
