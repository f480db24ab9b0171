// The calls about the extension itself and about earlier calls: init, invalidate, progress,
// cancel.
#include <string>

#include "platform/systemchannel/internal/ChannelCalls.h"

namespace platform::fileprovider {

namespace {

// The progress slot of the call named by "target", or the fault that refuses the line.
std::variant<std::shared_ptr<ProgressSlot>, ChannelFault> findTarget(CallContext& call) {
  // The reader gathers its failures, so ok() is checked once, right after reading, before `target`
  // is used.
  const auto target = call.members.requiredInt64("target");
  if (!call.members.ok()) return memberFault(call.members);
  // find also drops finished calls beyond the kept count, so a long-finished target gets
  // unknownTarget just like an id that was never seen.
  auto slot = call.core->progress.find(target);
  if (!slot) {
    return ChannelFault{ChannelFaultCode::unknownTarget,
                        "no call with a progress object has the id " + std::to_string(target)};
  }
  return slot;
}

}  // namespace

std::optional<ChannelFault> handleInit(CallContext& call) {
  auto domainObject = call.members.requiredObject("domain");
  Domain domain;
  if (domainObject) {
    JsonMemberReader inner(*domainObject);
    domain.identifier = inner.requiredString("identifier");
    domain.displayName = inner.requiredString("displayName");
    // A fault in the nested object is recorded on the outer reader, so the single check below
    // reports member faults from both levels.
    if (!inner.ok()) call.members.failInside("domain", *inner.failure());
  }
  if (!call.members.ok()) return memberFault(call.members);
  // This runs after the member checks, so a malformed line reports its member fault even when the
  // extension already exists.
  if (call.extension) {
    return ChannelFault{ChannelFaultCode::alreadyInitialized,
                        "the extension runs already; init comes once, or after invalidate"};
  }
  // On the reading thread, so that every later line finds the extension made.
  call.extension = call.factory(domain);
  // The factory may hand back no extension, and then the line is refused rather than answered.
  if (!call.extension) {
    return ChannelFault{ChannelFaultCode::notInitialized, "no extension was made for the domain"};
  }
  writeDone(*call.core, call.id);
  return std::nullopt;
}

std::optional<ChannelFault> handleInvalidate(CallContext& call) {
  // The extension is cleared at once on the reading thread, so a later init is accepted while
  // invalidate still runs on a worker.
  auto extension = std::move(call.extension);
  call.extension = nullptr;
  call.workers.post(
      [extension = std::move(extension), core = call.core, id = call.id, ticket = call.ticket] {
        extension->invalidate();
        writeDone(*core, id);
      });
  return std::nullopt;
}

std::optional<ChannelFault> handleProgress(CallContext& call) {
  auto target = findTarget(call);
  if (auto* fault = std::get_if<ChannelFault>(&target)) return std::move(*fault);
  call.workers.post([slot = std::get<std::shared_ptr<ProgressSlot>>(std::move(target)),
                     core = call.core, id = call.id, ticket = call.ticket] {
    // The target was read earlier, so its call has started; it returns its progress soon.
    const Progress progress = slot->wait();
    // The three values are copied into the writer, which needs nothing but them.
    core->writeAnswer(id,
                      [total = progress.totalUnitCount(), completed = progress.completedUnitCount(),
                       cancelled = progress.isCancelled()](JsonWriter& json) {
                        json.key("total").number(total);
                        json.key("completed").number(completed);
                        json.key("cancelled").boolean(cancelled);
                      });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleCancel(CallContext& call) {
  auto target = findTarget(call);
  if (auto* fault = std::get_if<ChannelFault>(&target)) return std::move(*fault);
  call.workers.post([slot = std::get<std::shared_ptr<ProgressSlot>>(std::move(target)),
                     core = call.core, id = call.id, ticket = call.ticket] {
    // Like progress, the cancel waits for the progress to arrive, so a cancel that comes before
    // the target has returned its progress still takes effect once it does.
    slot->wait().cancel();
    writeDone(*core, id);
  });
  return std::nullopt;
}

}  // namespace platform::fileprovider
