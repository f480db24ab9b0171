/*
 * Writes items and item versions in the channel's JSON form and reads them back. writeItemJson
 * writes the three required texts, then each optional property only when the item has it;
 * readItemJson reads them through one JsonMemberReader, which collects the first failure while
 * reading goes on, adds its own checks for the date and the content policy, and reads the version
 * through readVersion. estimatedItemJsonBytes sizes the three texts plus a fixed amount.
 */
#include "platform/systemchannel/ItemJson.h"

#include "platform/digest/Digest.h"
#include "platform/systemchannel/internal/JsonMemberReader.h"
#include "platform/time/InternetDateTime.h"

namespace platform::fileprovider {

namespace {

// readItemJson accepts every number from 0 to this one, so it relies on the enum's values running
// without gaps from 0 to this last one.
constexpr std::int64_t kHighestContentPolicy =
    static_cast<std::int64_t>(ContentPolicy::downloadEagerlyAndKeepDownloaded);

std::variant<ItemVersion, JsonReadFailure> readVersion(simdjson::dom::object object) {
  JsonMemberReader members(object);
  ItemVersion version;
  // Both members are read before the check, then the reader's failure, if any, is returned.
  version.contentVersion = members.requiredBase64("contentVersion");
  version.metadataVersion = members.requiredBase64("metadataVersion");
  if (!members.ok()) return *members.failure();
  return version;
}

}  // namespace

void writeItemVersionJson(JsonWriter& writer, const ItemVersion& version) {
  writer.beginObject();
  writer.key("contentVersion").string(base64Encode(version.contentVersion));
  writer.key("metadataVersion").string(base64Encode(version.metadataVersion));
  writer.endObject();
}

void writeItemJson(JsonWriter& writer, const Item& item) {
  writer.beginObject();
  writer.key("itemIdentifier").string(item.itemIdentifier());
  writer.key("parentItemIdentifier").string(item.parentItemIdentifier());
  writer.key("filename").string(item.filename());
  if (auto type = item.contentType()) writer.key("contentType").string(type->identifier());
  if (auto size = item.documentSize()) writer.key("documentSize").number(*size);
  // An item whose date fails hasInternetDateTime is written without the member, so this writer
  // never emits a date that readItemJson would refuse.
  if (auto date = item.contentModificationDate(); date && hasInternetDateTime(*date)) {
    writer.key("contentModificationDate").string(formatInternetDateTime(*date));
  }
  if (auto bits = item.capabilities()) writer.key("capabilities").number(*bits);
  if (auto policy = item.contentPolicy()) {
    // Written as the enum's underlying number, the same number readItemJson checks against
    // kHighestContentPolicy.
    writer.key("contentPolicy").number(static_cast<std::int64_t>(*policy));
  }
  if (auto version = item.itemVersion()) {
    writer.key("itemVersion");
    writeItemVersionJson(writer, *version);
  }
  writer.endObject();
}

std::size_t estimatedItemJsonBytes(const Item& item) {
  // For example, identifier "a1", parent "root" and filename "Notes.txt" give 320 + 2 + 4 + 9 =
  // 335.
  return kItemJsonFixedBytes + item.itemIdentifier().size() + item.parentItemIdentifier().size() +
         item.filename().size();
}

std::variant<ItemVersion, JsonReadFailure> readItemVersionJson(simdjson::dom::object object) {
  return readVersion(object);
}

std::variant<std::shared_ptr<ItemRecord>, JsonReadFailure> readItemJson(
    simdjson::dom::object object) {
  JsonMemberReader members(object);
  // The record is filled even after a member fails, but it is returned only when the reader
  // reports no failure.
  auto item = std::make_shared<ItemRecord>();
  item->identifier = members.requiredString("itemIdentifier");
  item->parentIdentifier = members.requiredString("parentItemIdentifier");
  item->name = members.requiredString("filename");
  if (auto type = members.optionalString("contentType")) item->type = ContentType(*type);
  item->size = members.optionalInt64("documentSize");
  if (auto text = members.optionalString("contentModificationDate")) {
    item->modificationDate = parseInternetDateTime(*text);
    if (!item->modificationDate) {
      // The text was present but did not parse, so the date stays empty and the member is reported
      // as failed.
      members.fail("contentModificationDate", "is not an RFC 3339 date in UTC");
    }
  }
  item->capabilityBits = members.optionalUint64("capabilities");
  if (auto policy = members.optionalInt64("contentPolicy")) {
    // A negative number, such as -1, or one above the last enum value fails here instead of being
    // cast to a value the enum does not name.
    if (*policy < 0 || *policy > kHighestContentPolicy) {
      members.fail("contentPolicy", "is not a content policy");
    } else {
      item->policy = static_cast<ContentPolicy>(*policy);
    }
  }
  if (auto version = members.optionalObject("itemVersion")) {
    auto read = readVersion(*version);
    if (auto* failure = std::get_if<JsonReadFailure>(&read)) {
      // The version's own failure is passed on as a failure inside the itemVersion member.
      members.failInside("itemVersion", *failure);
    } else {
      item->version = std::get<ItemVersion>(std::move(read));
    }
  }
  if (!members.ok()) return *members.failure();
  return item;
}

std::variant<std::shared_ptr<ItemRecord>, JsonReadFailure> readItemJson(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // A text that is not JSON or is JSON but not an object gives the same failure.
  if (parser.parse(json.data(), json.size()).get_object().get(object) != simdjson::SUCCESS) {
    return JsonReadFailure{"not a JSON object"};
  }
  return readItemJson(object);
}

}  // namespace platform::fileprovider
