// The calls about enumerators: handing one out by a handle, the two enumerations with their
// events, the current sync anchor, and letting an enumerator go.
#include <string>
#include <utility>

#include "platform/digest/Digest.h"
#include "platform/systemchannel/ErrorJson.h"
#include "platform/systemchannel/internal/ChannelCalls.h"

namespace platform::fileprovider {

namespace {

// The events of one enumeration, {"id":…,"event":<event>,<members>}; the first end event ends
// the call (CallAnswer), and the extension's calls after it are logged and dropped.
class Events {
 public:
  // One CallAnswer serves the whole enumeration: every progress event and the end event go out
  // under the call's id, and the ticket is handed to it.
  Events(std::shared_ptr<ChannelCore> core, std::int64_t id, CallTicket ticket)
      : answer_(std::move(core), id, CallAnswer::Kind::enumeration, false, std::move(ticket)) {}

  // `weight`: the event's weight while it waits to be written (ChannelCore::writeAnswer).
  template <class Members>
  void write(const char* event, Members members, std::size_t weight) {
    // Once an end event has claimed the answer this returns at once, so no progress line can
    // follow the end line under this id.
    if (answer_.claimed()) return answer_.logLate(event);
    writeLine(event, std::move(members), weight);
  }

  template <class Members>
  void end(const char* event, Members members, std::size_t weight) {
    // Only the first end event wins the claim; a second finish, or an error after a finish, writes
    // nothing here.
    if (answer_.claim(event)) writeLine(event, std::move(members), weight);
  }

  void endWithError(Error error) {
    // The weight is taken before `error` is moved into the lambda; taken after, it would read a
    // moved-from error.
    const auto weight = answerWeight(nullptr, error);
    end(
        "finishEnumeratingWithError",
        [error = std::move(error)](JsonWriter& json) {
          json.key("error");
          writeErrorJson(json, error);
        },
        weight);
  }

 private:
  template <class Members>
  void writeLine(const char* event, Members members, std::size_t weight) {
    // Each event is an ordinary answer line: the event name first, then the event's own members.
    answer_.core().writeAnswer(
        answer_.id(),
        [event, members = std::move(members)](JsonWriter& json) {
          json.key("event").string(event);
          members(json);
        },
        weight);
  }

  CallAnswer answer_;
};

// The members of didEnumerateItems and didUpdateItems.
auto itemsMember(Items items) {
  // Takes the items by value and moves them into the closure, since writeAnswer runs the members
  // later on a writer thread and they must own what they write.
  return [items = std::move(items)](JsonWriter& json) {
    json.key("items");
    writeItemArray(json, items);
  };
}

// The weight of an answer that holds `bytes` and writes them in base64.
std::size_t base64AnswerWeight(std::size_t bytes) {
  // Base64 gives 4 characters per 3 bytes, and the extra 4 cover a last partial group: 31 bytes
  // give 10 * 4 + 4 = 44, the exact encoded length, while 30 bytes give 44 for 40.
  return kAnswerBytes + bytes / 3 * 4 + 4;
}

class EnumerationEvents final : public EnumerationObserver {
 public:
  EnumerationEvents(std::shared_ptr<ChannelCore> core, std::int64_t id, CallTicket ticket)
      : events_(std::move(core), id, std::move(ticket)) {}

  void didEnumerateItems(Items items) override {
    // Weighed before the move below, while `items` still holds them.
    const auto weight = answerWeight(items);
    events_.write("didEnumerateItems", itemsMember(std::move(items)), weight);
  }

  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
    // With no next page the weight is that of zero bytes, 260, and the member is written as null.
    const auto weight = base64AnswerWeight(nextPage ? nextPage->size() : 0);
    events_.end(
        "finishEnumeratingUpToPage",
        [nextPage = std::move(nextPage)](JsonWriter& json) {
          json.key("page");
          if (nextPage) {
            json.string(base64Encode(*nextPage));
          } else {
            json.null();
          }
        },
        weight);
  }

  void finishEnumeratingWithError(Error error) override { events_.endWithError(std::move(error)); }

 private:
  Events events_;
};

class ChangeEvents final : public ChangeObserver {
 public:
  ChangeEvents(std::shared_ptr<ChannelCore> core, std::int64_t id, CallTicket ticket)
      : events_(std::move(core), id, std::move(ticket)) {}

  void didUpdateItems(Items items) override {
    const auto weight = answerWeight(items);
    events_.write("didUpdateItems", itemsMember(std::move(items)), weight);
  }

  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    const auto weight = answerWeight(identifiers);
    events_.write(
        "didDeleteItemsWithIdentifiers",
        [identifiers = std::move(identifiers)](JsonWriter& json) {
          json.key("identifiers").beginArray();
          for (const auto& identifier : identifiers) json.string(identifier);
          json.endArray();
        },
        weight);
  }

  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    const auto weight = base64AnswerWeight(anchor.size());
    events_.end(
        "finishEnumeratingChangesUpToSyncAnchor",
        [anchor = std::move(anchor), moreComing](JsonWriter& json) {
          // The anchor goes out as base64 text and moreComing as a JSON boolean beside it.
          json.key("anchor").string(base64Encode(anchor));
          json.key("moreComing").boolean(moreComing);
        },
        weight);
  }

  void finishEnumeratingWithError(Error error) override { events_.endWithError(std::move(error)); }

 private:
  Events events_;
};

using FoundEnumerator = std::variant<std::shared_ptr<Enumerator>, ChannelFault>;

// The enumerator named by the "enumerator" member, as `lookUp(handle)` answers it, or the fault
// that refuses the line.
template <class LookUp>
FoundEnumerator namedEnumerator(CallContext& call, LookUp lookUp) {
  // A missing or malformed handle gives the member fault and is never looked up; an unknown one
  // gives unknownEnumerator with the number in its text.
  const auto handle = call.members.requiredUint64("enumerator");
  if (!call.members.ok()) return memberFault(call.members);
  auto enumerator = lookUp(handle);
  if (!enumerator) {
    return ChannelFault{ChannelFaultCode::unknownEnumerator,
                        "no enumerator has the handle " + std::to_string(handle)};
  }
  return enumerator;
}

FoundEnumerator findEnumerator(CallContext& call) {
  return namedEnumerator(call,
                         [&](std::uint64_t handle) { return call.core->enumerators.find(handle); });
}

// As findEnumerator, and forgets its handle: later calls that name it are refused.
FoundEnumerator removeEnumerator(CallContext& call) {
  return namedEnumerator(
      call, [&](std::uint64_t handle) { return call.core->enumerators.remove(handle); });
}

}  // namespace

std::optional<ChannelFault> handleEnumerator(CallContext& call) {
  // Both members are read before ok() is checked, so the fault reported is the reader's first
  // failure.
  auto container = call.members.requiredString("container");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  // The worker lambda holds its own copies of the extension, core and ticket, so what it uses
  // stays alive after the reading thread moves on, even once `call.extension` is null again.
  call.workers.post([extension = call.extension, core = call.core, id = call.id,
                     ticket = call.ticket, container = std::move(container), request] {
    auto made = extension->enumerator(container, request);
    // An error from the extension is an ordinary answer with an "error" member, not a channel
    // fault.
    if (auto* error = std::get_if<Error>(&made)) {
      core->writeAnswer(
          id, [error = *error](JsonWriter& json) { writeErrorMember(json, error); },
          answerWeight(nullptr, *error));
      return;
    }
    auto enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(made));
    // A null enumerator without an error leaves nothing to answer with, so the call is refused as
    // unanswered.
    if (!enumerator) {
      core->writeFault(id, {ChannelFaultCode::unanswered,
                            "the extension gave neither an enumerator nor an error"});
      return;
    }
    // The handle exists only from here, on the worker thread, just before its answer is queued;
    // this small answer uses the default weight.
    const auto handle = core->enumerators.add(std::move(enumerator));
    core->writeAnswer(id, [handle](JsonWriter& json) { json.key("enumerator").number(handle); });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleEnumerateItems(CallContext& call) {
  // The enumerator is looked up before the page is read, and its fault is returned first; a page
  // fault counts only when the enumerator was found.
  auto found = findEnumerator(call);
  auto page = call.members.optionalBase64("page");
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  if (!call.members.ok()) return memberFault(call.members);
  // The observer is made on the reading thread with the call's id and ticket; a missing page
  // starts the enumeration from an empty Page.
  call.workers.post(
      [enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
       observer = std::make_shared<EnumerationEvents>(call.core, call.id, call.ticket),
       page = std::move(page).value_or(Page{})]() mutable {
        enumerator->enumerateItems(std::move(observer), std::move(page));
      });
  return std::nullopt;
}

std::optional<ChannelFault> handleEnumerateChanges(CallContext& call) {
  auto found = findEnumerator(call);
  auto anchor = call.members.requiredBase64("anchor");
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  if (!call.members.ok()) return memberFault(call.members);
  call.workers.post([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                     observer = std::make_shared<ChangeEvents>(call.core, call.id, call.ticket),
                     anchor = std::move(anchor)]() mutable {
    enumerator->enumerateChanges(std::move(observer), std::move(anchor));
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleCurrentSyncAnchor(CallContext& call) {
  auto found = findEnumerator(call);
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  // The CallAnswer is shared so that the worker lambda can hand it on to the completion handler,
  // which may run after the lambda has returned.
  call.workers.post([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                     answer =
                         std::make_shared<CallAnswer>(call.core, call.id, CallAnswer::Kind::answer,
                                                      false, call.ticket)]() mutable {
    enumerator->currentSyncAnchor([answer = std::move(answer)](std::optional<SyncAnchor> anchor) {
      // Only the first completion claims the answer; a repeated one returns here without writing.
      if (!answer->claim("the sync anchor completion handler")) return;
      const auto weight = base64AnswerWeight(anchor ? anchor->size() : 0);
      answer->core().writeAnswer(
          answer->id(),
          [anchor = std::move(anchor)](JsonWriter& json) {
            json.key("anchor");
            if (anchor) {
              json.string(base64Encode(*anchor));
            } else {
              json.null();
            }
          },
          weight);
    });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleInvalidateEnumerator(CallContext& call) {
  // The handle is forgotten here on the reading thread, in line order, so a later line naming it
  // is refused even while invalidate is still running.
  auto found = removeEnumerator(call);
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  call.workers.post([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                     core = call.core, id = call.id, ticket = call.ticket] {
    // The done answer is written only after invalidate returns.
    enumerator->invalidate();
    writeDone(*core, id);
  });
  return std::nullopt;
}

}  // namespace platform::fileprovider
