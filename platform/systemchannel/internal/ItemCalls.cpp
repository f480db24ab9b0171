// The calls about one item: item, fetchContents, createItem, modifyItem, deleteItem. Each
// returns a progress object, which `progress` and `cancel` can reach by the call's id.
#include <utility>

#include "platform/systemchannel/internal/ChannelCalls.h"

namespace platform::fileprovider {

namespace {

// Registers the call's progress slot and its one answer, then makes the call on a worker:
// `makeCall(answer)` calls the extension with completion handlers that hold `answer`, and
// returns the extension's progress.
template <class MakeCall>
void startItemCall(CallContext& call, MakeCall makeCall) {
  // The slot is added under the call's id on this thread, before the worker is posted. The worker
  // later fills it with the progress the extension returns.
  auto slot = call.core->progress.add(call.id);
  // The answer holds the call's ticket. Because the completion handlers capture the answer, the
  // in-flight place stays taken until the last of them goes.
  auto answer =
      std::make_shared<CallAnswer>(call.core, call.id, CallAnswer::Kind::answer, true, call.ticket);
  // `mutable` lets the worker move the answer into `makeCall`. The progress that `makeCall`
  // returns goes straight into the slot.
  call.workers.post(
      [slot = std::move(slot), answer = std::move(answer),
       makeCall = std::move(makeCall)]() mutable { slot->set(makeCall(std::move(answer))); });
}

// The completion of a creation or a modification.
ItemChangeCompletion itemChangeAnswer(std::shared_ptr<CallAnswer> answer) {
  // Shared by createItem and modifyItem, which answer with the same members: item, fields,
  // shouldFetchContent and error.
  return [answer = std::move(answer)](std::shared_ptr<const Item> item, ItemFields fields,
                                      bool shouldFetchContent, std::optional<Error> error) {
    // Only a successful `claim` writes an answer. The text names which handler was turned away.
    if (!answer->claim("the item change completion handler")) return;
    // The weight is taken before `item` and `error` are moved into the writer's captures below;
    // afterwards they would be empty.
    const auto weight = answerWeight(item, error);
    // The writer owns the results it writes, so it does not depend on the handler's arguments
    // outliving the handler.
    answer->core().writeAnswer(
        answer->id(),
        [item = std::move(item), fields, shouldFetchContent,
         error = std::move(error)](JsonWriter& json) {
          writeItemMember(json, item);
          json.key("fields").number(fields);
          json.key("shouldFetchContent").boolean(shouldFetchContent);
          writeErrorMember(json, error);
        },
        weight);
  };
}

}  // namespace

// Every member is read before `ok()` is checked once. On a fault, no slot is registered and no
// worker is posted.
std::optional<ChannelFault> handleItem(CallContext& call) {
  auto identifier = call.members.requiredString("identifier");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  // The lambda captures the extension and the values read, not `call`, because it runs later on a
  // worker.
  startItemCall(call, [extension = call.extension, identifier = std::move(identifier),
                       request](std::shared_ptr<CallAnswer> answer) {
    // The extension's return value is the progress that `startItemCall` stores in the slot.
    return extension->item(
        identifier, request,
        [answer = std::move(answer)](std::shared_ptr<const Item> item, std::optional<Error> error) {
          if (!answer->claim("the item completion handler")) return;
          const auto weight = answerWeight(item, error);
          answer->core().writeAnswer(
              answer->id(),
              [item = std::move(item), error = std::move(error)](JsonWriter& json) {
                writeItemMember(json, item);
                writeErrorMember(json, error);
              },
              weight);
        });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleFetchContents(CallContext& call) {
  auto identifier = call.members.requiredString("identifier");
  // An absent or null version stays an empty optional and is passed on as it is.
  auto version = readOptionalVersion(call.members, "version");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  startItemCall(call, [extension = call.extension, identifier = std::move(identifier),
                       version = std::move(version), request](std::shared_ptr<CallAnswer> answer) {
    return extension->fetchContents(
        identifier, version, request,
        [answer = std::move(answer)](std::optional<std::filesystem::path> contents,
                                     std::shared_ptr<const Item> item, std::optional<Error> error) {
          if (!answer->claim("the fetch completion handler")) return;
          // A path's bytes may each be percent-encoded in the URL: three times its length.
          const auto weight =
              answerWeight(item, error) + (contents ? 3 * contents->native().size() : 0);
          answer->core().writeAnswer(
              answer->id(),
              [contents = std::move(contents), item = std::move(item),
               error = std::move(error)](JsonWriter& json) {
                // The "url" member is written only when the extension gave contents; otherwise
                // only the item and error members appear.
                if (contents) json.key("url").string(fileUrl(*contents));
                writeItemMember(json, item);
                writeErrorMember(json, error);
              },
              weight);
        });
  });
  return std::nullopt;
}

std::optional<ChannelFault> handleCreateItem(CallContext& call) {
  // The template is read into a whole item by `readItem`, which records any failure on
  // `call.members`, so the one check below covers it.
  auto itemTemplate = readItem(call.members, "template");
  const auto fields = call.members.requiredUint64("fields");
  auto contents = readOptionalPath(call.members, "contents");
  const auto options = call.members.requiredUint64("options");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  startItemCall(
      call, [extension = call.extension, itemTemplate = std::move(itemTemplate), fields,
             contents = std::move(contents), options, request](std::shared_ptr<CallAnswer> answer) {
        return extension->createItem(itemTemplate, fields, contents, options, request,
                                     itemChangeAnswer(std::move(answer)));
      });
  return std::nullopt;
}

std::optional<ChannelFault> handleModifyItem(CallContext& call) {
  auto item = readItem(call.members, "item");
  auto baseVersion = readOptionalVersion(call.members, "baseVersion");
  const auto changedFields = call.members.requiredUint64("changedFields");
  auto contents = readOptionalPath(call.members, "contents");
  const auto options = call.members.requiredUint64("options");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  startItemCall(
      call, [extension = call.extension, item = std::move(item),
             baseVersion = baseVersion.value_or(ItemVersion{}), changedFields,
             contents = std::move(contents), options, request](std::shared_ptr<CallAnswer> answer) {
        return extension->modifyItem(item, baseVersion, changedFields, contents, options, request,
                                     itemChangeAnswer(std::move(answer)));
      });
  return std::nullopt;
}

std::optional<ChannelFault> handleDeleteItem(CallContext& call) {
  auto identifier = call.members.requiredString("identifier");
  auto baseVersion = readOptionalVersion(call.members, "baseVersion");
  const auto options = call.members.requiredUint64("options");
  const auto request = readRequest(call.members);
  if (!call.members.ok()) return memberFault(call.members);
  startItemCall(call, [extension = call.extension, identifier = std::move(identifier),
                       baseVersion = baseVersion.value_or(ItemVersion{}), options,
                       request](std::shared_ptr<CallAnswer> answer) {
    return extension->deleteItem(
        identifier, baseVersion, options, request,
        [answer = std::move(answer)](std::optional<Error> error) {
          if (!answer->claim("the deletion completion handler")) return;
          // A deletion answers no item, so only the error counts toward the weight.
          const auto weight = answerWeight(nullptr, error);
          answer->core().writeAnswer(
              answer->id(),
              [error = std::move(error)](JsonWriter& json) { writeErrorMember(json, error); },
              weight);
        });
  });
  return std::nullopt;
}

}  // namespace platform::fileprovider
