#include "platform/systemchannel/internal/ChannelCore.h"

#include <poll.h>

#include <chrono>
#include <string>

#include "platform/error/Error.h"
#include "platform/systemchannel/ErrorJson.h"

namespace platform::fileprovider {

std::uint64_t EnumeratorTable::add(std::shared_ptr<Enumerator> enumerator) {
  std::lock_guard lock(mutex_);
  const auto handle = ++lastHandle_;
  enumerators_.emplace(handle, std::move(enumerator));
  return handle;
}

std::shared_ptr<Enumerator> EnumeratorTable::find(std::uint64_t handle) const {
  std::lock_guard lock(mutex_);
  auto found = enumerators_.find(handle);
  return found == enumerators_.end() ? nullptr : found->second;
}

std::shared_ptr<Enumerator> EnumeratorTable::remove(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto found = enumerators_.find(handle);
  if (found == enumerators_.end()) return nullptr;
  auto enumerator = std::move(found->second);
  enumerators_.erase(found);
  return enumerator;
}

bool InFlightCalls::acquire(int input) {
  std::unique_lock lock(mutex_);
  if (count_ >= limit_) {
    // Once full, reading goes on only when a quarter has been answered: one wake for many
    // answers, not one per answer.
    waiting_ = true;
    while (count_ > resumeAt()) {
      if (freed_.wait_for(lock, std::chrono::milliseconds(100)) != std::cv_status::timeout) {
        continue;
      }
      pollfd hangUp{input, 0, 0};
      if (::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        waiting_ = false;
        return false;
      }
    }
    waiting_ = false;
  }
  ++count_;
  return true;
}

bool InFlightCalls::tryAcquire() {
  std::lock_guard lock(mutex_);
  if (count_ >= limit_) return false;
  ++count_;
  return true;
}

void InFlightCalls::release() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --count_;
    wake = waiting_ && count_ == resumeAt();
  }
  if (wake) freed_.notify_one();
}

std::size_t InFlightCalls::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

CallTicket makeTicket(const std::shared_ptr<ChannelCore>& core) {
  return CallTicket(nullptr, [core](void*) { core->inFlight.release(); });
}

ChannelCore::ChannelCore(UniqueFd output, std::size_t maxBufferedOutputBytes,
                         std::size_t keptFinishedProgress, std::size_t maxCallsInFlight,
                         std::size_t lineMakerThreads)
    : writer(std::move(output), maxBufferedOutputBytes, lineMakerThreads),
      progress(keptFinishedProgress),
      inFlight(maxCallsInFlight) {}

ChannelCore::~ChannelCore() {
  // The lines still to be made use the members below the writer.
  writer.flush();
}

namespace {

std::string faultLine(std::optional<std::int64_t> id, const ChannelFault& fault) {
  JsonWriter json;
  json.beginObject().key("id");
  if (id) {
    json.number(*id);
  } else {
    json.null();
  }
  json.key("error");
  writeErrorJson(json, Error(kSystemChannelErrorDomain, static_cast<std::int64_t>(fault.code),
                             fault.description));
  json.endObject();
  // Descriptions are made of our own words and quotedForFault texts, so they always encode.
  return json.take().value_or(std::string());
}

}  // namespace

void ChannelCore::writeFault(std::optional<std::int64_t> id, const ChannelFault& fault) {
  logger.error((id ? "call " + std::to_string(*id) : std::string("a line without an id")) + ": " +
               fault.description);
  writer.writeLine(faultLine(id, fault));
}

std::string ChannelCore::lineOrFault(std::int64_t id, JsonWriter& json) const {
  if (auto line = json.take()) return std::move(*line);
  const ChannelFault fault{ChannelFaultCode::unencodable,
                           "the extension's answer holds a text that is not valid UTF-8"};
  logger.error("call " + std::to_string(id) + ": " + fault.description);
  return faultLine(id, fault);
}

CallAnswer::CallAnswer(std::shared_ptr<ChannelCore> core, std::int64_t id, Kind kind,
                       bool hasProgress, CallTicket ticket)
    : core_(std::move(core)),
      id_(id),
      kind_(kind),
      hasProgress_(hasProgress),
      ticket_(std::move(ticket)) {}

CallAnswer::~CallAnswer() {
  if (claimed_.load()) return;
  if (hasProgress_) core_->progress.finish(id_);
  const ChannelFault fault{ChannelFaultCode::unanswered,
                           "the extension let go of the call without answering it"};
  if (kind_ == Kind::answer) {
    core_->writeFault(id_, fault);
    return;
  }
  core_->logger.error("call " + std::to_string(id_) + ": " + fault.description);
  core_->writeAnswer(id_, [fault](JsonWriter& json) {
    json.key("event").string("finishEnumeratingWithError").key("error");
    writeErrorJson(json, Error(kSystemChannelErrorDomain, static_cast<std::int64_t>(fault.code),
                               fault.description));
  });
}

bool CallAnswer::claim(std::string_view what) {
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
