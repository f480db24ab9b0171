// The calls about enumerators: handing one out by a handle, the two enumerations with their
// events, the current sync anchor, and letting an enumerator go.
#include <string>
#include <utility>

#include "platform/digest/Digest.h"
#include "platform/systemchannel/ErrorJson.h"
#include "platform/systemchannel/internal/ChannelCalls.h"

namespace platform::fileprovider {

namespace {

// Writes {"id":…,"event":<event>,<members>} for the call of `answer`.
template <class Members>
void writeEvent(CallAnswer& answer, const char* event, Members members) {
  answer.core().writeAnswer(answer.id(), [event, members = std::move(members)](JsonWriter& json) {
    json.key("event").string(event);
    members(json);
  });
}

// Writes the events of one enumeration of items; the end events end the call (CallAnswer).
class EnumerationEvents final : public EnumerationObserver {
 public:
  EnumerationEvents(std::shared_ptr<ChannelCore> core, std::int64_t id, CallTicket ticket)
      : answer_(std::move(core), id, CallAnswer::Kind::enumeration, false, std::move(ticket)) {}

  void didEnumerateItems(Items items) override {
    if (answer_.claimed()) return answer_.logLate("didEnumerateItems");
    write("didEnumerateItems", [items = std::move(items)](JsonWriter& json) {
      json.key("items");
      writeItemArray(json, items);
    });
  }

  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
    if (!answer_.claim("finishEnumeratingUpToPage")) return;
    write("finishEnumeratingUpToPage", [nextPage = std::move(nextPage)](JsonWriter& json) {
      json.key("page");
      if (nextPage) {
        json.string(base64Encode(*nextPage));
      } else {
        json.null();
      }
    });
  }

  void finishEnumeratingWithError(Error error) override {
    if (!answer_.claim("finishEnumeratingWithError")) return;
    write("finishEnumeratingWithError", [error = std::move(error)](JsonWriter& json) {
      json.key("error");
      writeErrorJson(json, error);
    });
  }

 private:
  template <class Members>
  void write(const char* event, Members members) {
    writeEvent(answer_, event, std::move(members));
  }

  CallAnswer answer_;
};

// Writes the events of one enumeration of changes.
class ChangeEvents final : public ChangeObserver {
 public:
  ChangeEvents(std::shared_ptr<ChannelCore> core, std::int64_t id, CallTicket ticket)
      : answer_(std::move(core), id, CallAnswer::Kind::enumeration, false, std::move(ticket)) {}

  void didUpdateItems(Items items) override {
    if (answer_.claimed()) return answer_.logLate("didUpdateItems");
    write("didUpdateItems", [items = std::move(items)](JsonWriter& json) {
      json.key("items");
      writeItemArray(json, items);
    });
  }

  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    if (answer_.claimed()) return answer_.logLate("didDeleteItemsWithIdentifiers");
    write("didDeleteItemsWithIdentifiers",
          [identifiers = std::move(identifiers)](JsonWriter& json) {
            json.key("identifiers").beginArray();
            for (const auto& identifier : identifiers) json.string(identifier);
            json.endArray();
          });
  }

  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    if (!answer_.claim("finishEnumeratingChangesUpToSyncAnchor")) return;
    write("finishEnumeratingChangesUpToSyncAnchor",
          [anchor = std::move(anchor), moreComing](JsonWriter& json) {
            json.key("anchor").string(base64Encode(anchor));
            json.key("moreComing").boolean(moreComing);
          });
  }

  void finishEnumeratingWithError(Error error) override {
    if (!answer_.claim("finishEnumeratingWithError")) return;
    write("finishEnumeratingWithError", [error = std::move(error)](JsonWriter& json) {
      json.key("error");
      writeErrorJson(json, error);
    });
  }

 private:
  template <class Members>
  void write(const char* event, Members members) {
    writeEvent(answer_, event, std::move(members));
  }

  CallAnswer answer_;
};

// The enumerator named by the "enumerator" member, or the fault that refuses the line.
// `remove` also forgets the handle.
std::variant<std::shared_ptr<Enumerator>, ChannelFault> findEnumerator(CallContext& call,
                                                                       bool remove = false) {
  const auto handle = call.members.requiredUint64("enumerator");
  if (!call.members.ok()) return memberFault(call.members);
  auto enumerator =
      remove ? call.core->enumerators.remove(handle) : call.core->enumerators.find(handle);
  if (!enumerator) {
    return ChannelFault{ChannelFaultCode::unknownEnumerator,
                        "no enumerator has the handle " + std::to_string(handle)};
  }
  return enumerator;
}

}  // namespace

std::optional<ChannelFault> handleEnumerator(CallContext& call) {
  auto container = call.members.requiredString("container");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  call.workers.queue([extension = call.extension, core = call.core, id = call.id,
                      ticket = call.ticket, container = std::move(container), request] {
    auto made = extension->enumerator(container, request);
    if (auto* error = std::get_if<Error>(&made)) {
      core->writeAnswer(id, [error = *error](JsonWriter& json) { writeErrorMember(json, error); });
      return;
    }
    auto enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(made));
    if (!enumerator) {
      core->writeFault(id, {ChannelFaultCode::unanswered,
                            "the extension gave neither an enumerator nor an error"});
      return;
    }
    const auto handle = core->enumerators.add(std::move(enumerator));
    core->writeAnswer(id, [handle](JsonWriter& json) { json.key("enumerator").number(handle); });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleEnumerateItems(CallContext& call) {
  auto found = findEnumerator(call);
  auto page = call.members.optionalBase64("page");
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  if (!call.members.ok()) return memberFault(call.members);
  call.workers.queue(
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
  call.workers.queue([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                      observer = std::make_shared<ChangeEvents>(call.core, call.id, call.ticket),
                      anchor = std::move(anchor)]() mutable {
    enumerator->enumerateChanges(std::move(observer), std::move(anchor));
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleCurrentSyncAnchor(CallContext& call) {
  auto found = findEnumerator(call);
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  call.workers.queue([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                      answer =
                          std::make_shared<CallAnswer>(call.core, call.id, CallAnswer::Kind::answer,
                                                       false, call.ticket)]() mutable {
    enumerator->currentSyncAnchor([answer = std::move(answer)](std::optional<SyncAnchor> anchor) {
      if (!answer->claim("the sync anchor completion handler")) return;
      answer->core().writeAnswer(answer->id(), [anchor = std::move(anchor)](JsonWriter& json) {
        json.key("anchor");
        if (anchor) {
          json.string(base64Encode(*anchor));
        } else {
          json.null();
        }
      });
    });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleInvalidateEnumerator(CallContext& call) {
  auto found = findEnumerator(call, /*remove=*/true);
  if (auto* fault = std::get_if<ChannelFault>(&found)) return std::move(*fault);
  call.workers.queue([enumerator = std::get<std::shared_ptr<Enumerator>>(std::move(found)),
                      core = call.core, id = call.id, ticket = call.ticket] {
    enumerator->invalidate();
    core->writeAnswer(id, [](JsonWriter& json) { json.key("done").boolean(true); });
  });
  return std::nullopt;
}

}  // namespace platform::fileprovider
