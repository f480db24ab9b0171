/*
 * Converts errors to and from the channel's JSON object form and estimates how long that form is.
 * writeErrorJson writes the fixed members, then hands each user-info value to writeUserInfoValue,
 * which tries the known types in turn and recurses into writeItemJson or writeErrorJson for items
 * and nested errors. estimatedErrorJsonBytes follows the same walk through estimatedUserInfoBytes.
 * readErrorJson reads the fixed members through JsonMemberReader, then sorts each userInfo member
 * by the item key or by its JSON type.
 */
#include "platform/systemchannel/ErrorJson.h"

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fileprovider/Errors.h"
#include "platform/systemchannel/internal/JsonMemberReader.h"

namespace platform::fileprovider {

namespace {

// Writes one user-info value under `key`, or nothing when its type has no JSON form.
void writeUserInfoValue(JsonWriter& writer, const std::string& key, const std::any& value) {
  // std::any_cast through a pointer matches only the exact stored type, so a value held as another
  // type (a std::shared_ptr<ItemRecord>, a short) matches no branch and is left out.
  if (const auto* item = std::any_cast<std::shared_ptr<const Item>>(&value)) {
    // The key is written only after the null check, so a null item leaves no key without a value
    // in the object.
    if (!*item) return;
    writer.key(key);
    writeItemJson(writer, **item);
  } else if (const auto* text = std::any_cast<std::string>(&value)) {
    writer.key(key).string(*text);
  } else if (const auto* literal = std::any_cast<const char*>(&value)) {
    if (*literal != nullptr) writer.key(key).string(*literal);
  } else if (const auto* flag = std::any_cast<bool>(&value)) {
    writer.key(key).boolean(*flag);
  } else if (const auto* small = std::any_cast<int>(&value)) {
    writer.key(key).number(*small);
  } else if (const auto* wide = std::any_cast<std::int64_t>(&value)) {
    writer.key(key).number(*wide);
  } else if (const auto* unsignedWide = std::any_cast<std::uint64_t>(&value)) {
    writer.key(key).number(*unsignedWide);
  } else if (const auto* nested = std::any_cast<Error>(&value)) {
    writer.key(key);
    writeErrorJson(writer, *nested);
  }
}

// The estimate of one user-info value, as estimatedErrorJsonBytes says.
std::size_t estimatedUserInfoBytes(const std::any& value) {
  // Only items, texts and nested errors add to the estimate; every other value counts just its key
  // and 16.
  if (const auto* item = std::any_cast<std::shared_ptr<const Item>>(&value)) {
    return *item ? estimatedItemJsonBytes(**item) : 0;
  }
  if (const auto* text = std::any_cast<std::string>(&value)) return text->size();
  if (const auto* nested = std::any_cast<Error>(&value)) return estimatedErrorJsonBytes(*nested);
  return 0;
}

}  // namespace

std::size_t estimatedErrorJsonBytes(const Error& error) {
  // For example, a 10-byte domain, a 20-byte description and one user-info text of 12 bytes under
  // "path" give 64 + 10 + 20 + (4 + 16 + 12) = 126.
  std::size_t bytes = 64 + error.domain().size() + error.localizedDescription().size();
  for (const auto& [key, value] : error.userInfo()) {
    bytes += key.size() + 16 + estimatedUserInfoBytes(value);
  }
  return bytes;
}

void writeErrorJson(JsonWriter& writer, const Error& error) {
  writer.beginObject();
  writer.key("domain").string(error.domain());
  writer.key("code").number(error.code());
  writer.key("localizedDescription").string(error.localizedDescription());
  writer.key("userInfo").beginObject();
  for (const auto& [key, value] : error.userInfo()) writeUserInfoValue(writer, key, value);
  writer.endObject();
  writer.endObject();
}

std::variant<Error, JsonReadFailure> readErrorJson(simdjson::dom::object object) {
  JsonMemberReader members(object);
  auto domain = members.requiredString("domain");
  auto code = members.requiredInt64("code");
  auto description = members.optionalString("localizedDescription");
  auto userInfo = members.optionalObject("userInfo");
  // Returns the reader's failure before any Error is built.
  if (!members.ok()) return *members.failure();
  // A missing localizedDescription becomes an empty text.
  Error error(std::move(domain), code, description.value_or(std::string()));
  if (!userInfo) return error;
  // Each member is tried as the item key, then as a text, a 64-bit signed integer and a boolean;
  // anything else (a double, null, an array, an unsigned number above the signed range, an object
  // under another key) is skipped without failing.
  for (auto [key, value] : *userInfo) {
    std::string name(key);
    if (name == kErrorItemKey) {
      simdjson::dom::object itemObject;
      // Unlike other members, a kept item of the wrong type fails the whole read instead of being
      // skipped.
      if (value.get_object().get(itemObject) != simdjson::SUCCESS) {
        return JsonReadFailure{"member \"userInfo\": the kept item is not an object"};
      }
      auto item = readItemJson(itemObject);
      if (auto* failure = std::get_if<JsonReadFailure>(&item)) {
        return JsonReadFailure{"member \"userInfo\": the kept item: " + failure->description};
      }
      // Stored as std::shared_ptr<const Item> so that writeUserInfoValue's exact-type cast finds
      // it again.
      error.setUserInfo(name, std::shared_ptr<const Item>(
                                  std::get<std::shared_ptr<ItemRecord>>(std::move(item))));
    } else if (std::string_view text; value.get_string().get(text) == simdjson::SUCCESS) {
      error.setUserInfo(name, std::string(text));
    } else if (std::int64_t number; value.get_int64().get(number) == simdjson::SUCCESS) {
      error.setUserInfo(name, number);
    } else if (bool flag; value.get_bool().get(flag) == simdjson::SUCCESS) {
      error.setUserInfo(name, flag);
    }
  }
  return error;
}

std::variant<Error, JsonReadFailure> readErrorJson(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // The parser lives only for this call; the object overload copies every text it keeps into
  // std::string, so nothing read refers to the parser's memory afterwards.
  if (parser.parse(json.data(), json.size()).get_object().get(object) != simdjson::SUCCESS) {
    return JsonReadFailure{"not a JSON object"};
  }
  return readErrorJson(object);
}

}  // namespace platform::fileprovider
