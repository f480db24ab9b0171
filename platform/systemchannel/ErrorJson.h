#pragma once

// The JSON form of an error, as the system channel carries it:
//
//   {"domain":<text>,"code":<integer>,"localizedDescription":<text>,"userInfo":{...}}
//
// The kept item of a rejected deletion travels in userInfo under "NSFileProviderErrorItem" in
// the item form of ItemJson.h.

#include <simdjson.h>

#include <cstddef>
#include <string_view>
#include <variant>

#include "platform/error/Error.h"
#include "platform/json/JsonWriter.h"
#include "platform/systemchannel/ItemJson.h"

namespace platform::fileprovider {

// Writes `error` as one JSON object value; userInfo is always present, {} when empty. Of the
// user-info values, items (std::shared_ptr<const Item>), texts (std::string, const char*),
// booleans, integers (int, std::int64_t, std::uint64_t) and nested errors are written; a value
// of any other type has no JSON form and is left out. Any thread.
void writeErrorJson(JsonWriter& writer, const Error& error);

// About how many bytes writeErrorJson writes for `error`: its domain and description plus a
// fixed 64 for the member names and the code, and for each user-info value its key and 16 more
// plus an item's estimatedItemJsonBytes, a text's size or a nested error's estimate. An estimate,
// honest but not exact (escapes lengthen a text). Any thread.
std::size_t estimatedErrorJsonBytes(const Error& error);

// The error of one JSON object of the form above: domain and code required, the rest optional.
// In userInfo, "NSFileProviderErrorItem" is read as an item (std::shared_ptr<const Item>),
// texts as std::string, integers as std::int64_t and booleans as bool; other values are skipped.
[[nodiscard]] std::variant<Error, JsonReadFailure> readErrorJson(simdjson::dom::object object);
[[nodiscard]] std::variant<Error, JsonReadFailure> readErrorJson(std::string_view json);

}  // namespace platform::fileprovider
