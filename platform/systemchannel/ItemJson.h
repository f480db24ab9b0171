#pragma once

// The JSON form of an item, as the system channel carries it in both directions:
//
//   {"itemIdentifier","parentItemIdentifier","filename","contentType","documentSize",
//    "contentModificationDate","capabilities","contentPolicy",
//    "itemVersion":{"contentVersion":<base64>,"metadataVersion":<base64>}}
//
// contentType is the type's identifier text; the date is RFC 3339 in UTC with milliseconds;
// capabilities and contentPolicy are the platform's numbers. An optional property that the item
// does not have is left out, never written as null.

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fileprovider/Item.h"
#include "platform/json/JsonWriter.h"

namespace platform::fileprovider {

// Why a JSON value could not be read: the member at fault and what was wrong with it, as a text
// for people ("member \"filename\" is missing").
struct JsonReadFailure {
  std::string description;
};

// Writes `item` as one JSON object value. Reads every property once. A date outside the years
// 0000 to 9999, which RFC 3339 cannot write, is left out. Any thread; the writer is the caller's.
void writeItemJson(JsonWriter& writer, const Item& item);

// About how many bytes writeItemJson writes for `item`, and about what an item holds in memory:
// the sizes of its identifier, parent identifier and filename, plus kItemJsonFixedBytes for the
// member names and the other properties at their usual lengths (a type identifier, a size, a
// date, two numbers, a version with a 32-byte digest: about 300 bytes of a file of the host app),
// which also covers an item object with no more than those three texts. Reads those three
// properties only: the others may be costly to work out, such as a version's digest. An estimate,
// honest but not exact: escapes lengthen a text, and an item with fewer properties is shorter.
// Any thread.
inline constexpr std::size_t kItemJsonFixedBytes = 320;
std::size_t estimatedItemJsonBytes(const Item& item);

// The item of one JSON object of the form above. itemIdentifier, parentItemIdentifier and
// filename are required strings; every other member is optional, and null counts as absent.
// Members not named above are ignored. Fails on a required member that is missing, a member of
// the wrong type, a number out of range (documentSize is a signed 64-bit integer, capabilities
// an unsigned one, contentPolicy one of the platform's four values), a date that is not the
// RFC 3339 form the writer uses, or a version that is not two base64 texts.
[[nodiscard]] std::variant<std::shared_ptr<ItemRecord>, JsonReadFailure> readItemJson(
    simdjson::dom::object object);
[[nodiscard]] std::variant<std::shared_ptr<ItemRecord>, JsonReadFailure> readItemJson(
    std::string_view json);

// An item version as {"contentVersion":<base64>,"metadataVersion":<base64>}; both required.
void writeItemVersionJson(JsonWriter& writer, const ItemVersion& version);
[[nodiscard]] std::variant<ItemVersion, JsonReadFailure> readItemVersionJson(
    simdjson::dom::object object);

}  // namespace platform::fileprovider
