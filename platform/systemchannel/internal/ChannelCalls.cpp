/*
 * Holds the table from each call word to its handler and a flag, plus helpers the handlers share.
 * Readers pull a request, item, path or version out of a call's members; when a nested object
 * fails, they record that failure on the outer reader under the member's name. Writers add
 * optional members and item arrays to answers. The weight functions estimate an answer's size from
 * its parts.
 */
#include "platform/systemchannel/internal/ChannelCalls.h"

#include <array>

#include "platform/systemchannel/ErrorJson.h"
#include "platform/systemchannel/ItemJson.h"
#include "platform/urlsession/Url.h"

namespace platform::fileprovider {

namespace {

// init is the only row whose third field is false.
constexpr std::array kCalls = {
    CallRow{"init", handleInit, false},
    CallRow{"item", handleItem, true},
    CallRow{"enumerator", handleEnumerator, true},
    CallRow{"enumerateItems", handleEnumerateItems, true},
    CallRow{"enumerateChanges", handleEnumerateChanges, true},
    CallRow{"currentSyncAnchor", handleCurrentSyncAnchor, true},
    CallRow{"invalidateEnumerator", handleInvalidateEnumerator, true},
    CallRow{"fetchContents", handleFetchContents, true},
    CallRow{"createItem", handleCreateItem, true},
    CallRow{"modifyItem", handleModifyItem, true},
    CallRow{"deleteItem", handleDeleteItem, true},
    CallRow{"progress", handleProgress, true},
    CallRow{"cancel", handleCancel, true},
    CallRow{"invalidate", handleInvalidate, true},
};

}  // namespace

std::span<const CallRow> channelCalls() {
  return kCalls;
}

ChannelFault memberFault(const JsonMemberReader& members) {
  // Uses the reader's recorded failure description when there is one, otherwise a generic one.
  return {ChannelFaultCode::badMember,
          members.failure() ? members.failure()->description : "a member is wrong"};
}

Request readRequest(JsonMemberReader& members, std::string_view name) {
  Request request;
  auto object = members.requiredObject(name);
  if (!object) return request;
  JsonMemberReader inner(*object);
  // Both fields are read before the failure is checked, and the partly filled request is returned
  // either way.
  request.isSystemRequest = inner.requiredBool("isSystemRequest");
  request.isFileViewerRequest = inner.requiredBool("isFileViewerRequest");
  // The inner reader's failure is moved onto the outer reader, marked as inside `name`, so callers
  // only check `members`.
  if (!inner.ok()) members.failInside(name, *inner.failure());
  return request;
}

std::shared_ptr<ItemRecord> readItem(JsonMemberReader& members, std::string_view name) {
  auto object = members.requiredObject(name);
  if (!object) return nullptr;
  auto item = readItemJson(*object);
  // On a JsonReadFailure the failure goes under `name` and a null item is returned.
  if (auto* failure = std::get_if<JsonReadFailure>(&item)) {
    members.failInside(name, *failure);
    return nullptr;
  }
  return std::get<std::shared_ptr<ItemRecord>>(std::move(item));
}

std::optional<std::filesystem::path> readOptionalPath(JsonMemberReader& members,
                                                      std::string_view name) {
  auto text = members.optionalString(name);
  // An absent member gives no path rather than an empty one.
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

std::optional<ItemVersion> readOptionalVersion(JsonMemberReader& members, std::string_view name) {
  auto object = members.optionalObject(name);
  if (!object) return std::nullopt;
  auto version = readItemVersionJson(*object);
  if (auto* failure = std::get_if<JsonReadFailure>(&version)) {
    members.failInside(name, *failure);
    return std::nullopt;
  }
  return std::get<ItemVersion>(std::move(version));
}

void writeDone(ChannelCore& core, std::int64_t id) {
  core.writeAnswer(id, [](JsonWriter& json) { json.key("done").boolean(true); });
}

void writeItemMember(JsonWriter& json, const std::shared_ptr<const Item>& item) {
  // A null item writes no "item" key at all instead of a null value.
  if (!item) return;
  json.key("item");
  writeItemJson(json, *item);
}

void writeErrorMember(JsonWriter& json, const std::optional<Error>& error) {
  if (!error) return;
  json.key("error");
  writeErrorJson(json, *error);
}

void writeItemArray(JsonWriter& json, const Items& items) {
  json.beginArray();
  for (const auto& item : items) {
    // Null entries are skipped, so the array can hold fewer elements than `items`.
    if (item) writeItemJson(json, *item);
  }
  json.endArray();
}

std::size_t answerWeight(const std::shared_ptr<const Item>& item,
                         const std::optional<Error>& error) {
  // Item and error estimates are added only for the parts present.
  return kAnswerBytes + (item ? estimatedItemJsonBytes(*item) : 0) +
         (error ? estimatedErrorJsonBytes(*error) : 0);
}

std::size_t answerWeight(const Items& items) {
  std::size_t weight = kAnswerBytes;
  for (const auto& item : items) {
    if (item) weight += estimatedItemJsonBytes(*item);
  }
  return weight;
}

std::size_t answerWeight(const std::vector<ItemIdentifier>& identifiers) {
  std::size_t weight = kAnswerBytes;
  // Example: three 10-byte identifiers weigh kAnswerBytes + 150.
  for (const auto& identifier : identifiers) weight += identifier.size() + 40;
  return weight;
}

std::string fileUrl(const std::filesystem::path& path) {
  std::error_code ignored;
  // On failure, absolute returns an empty path, and the path as given is encoded instead.
  const auto absolute = std::filesystem::absolute(path, ignored);
  return "file://" + percentEncodePath((absolute.empty() ? path : absolute).native());
}

}  // namespace platform::fileprovider
