/*
 * Every typed read goes through `require`, which goes through `find`. A missing or null member
 * fails as missing, and a value of the wrong type fails with a type message; either failure
 * returns a zero or empty value. Each optional read first asks `find` and returns none when the
 * member is absent or null. Otherwise it defers to the required read, so a present member of the
 * wrong type still fails. `fail` and `failInside` keep only the first failure.
 */
#include "platform/systemchannel/internal/JsonMemberReader.h"

#include "platform/digest/Digest.h"

namespace platform::fileprovider {

std::optional<simdjson::dom::element> JsonMemberReader::find(std::string_view name) {
  // After a failure every lookup finds nothing. The `fail` that follows in `require` then returns
  // early, so the first failure is kept.
  if (failure_) return std::nullopt;
  simdjson::dom::element value;
  // A name that cannot be looked up and an explicit null are both treated as absent.
  if (object_.at_key(name).get(value) != simdjson::SUCCESS || value.is_null()) {
    return std::nullopt;
  }
  return value;
}

std::optional<simdjson::dom::element> JsonMemberReader::require(std::string_view name) {
  auto value = find(name);
  if (!value) fail(name, "is missing");
  return value;
}

std::string JsonMemberReader::requiredString(std::string_view name) {
  auto value = require(name);
  if (!value) return {};
  std::string_view text;
  if (value->get_string().get(text) != simdjson::SUCCESS) {
    fail(name, "is not a string");
    return {};
  }
  return std::string(text);
}

std::optional<std::string> JsonMemberReader::optionalString(std::string_view name) {
  if (!find(name)) return std::nullopt;
  // `find` has already shown the member is present, so this can fail only on its type.
  auto text = requiredString(name);
  // Without this check, a member of the wrong type would come back as an empty string instead of
  // none.
  if (!ok()) return std::nullopt;
  return text;
}

std::int64_t JsonMemberReader::requiredInt64(std::string_view name) {
  auto value = require(name);
  if (!value) return 0;
  std::int64_t number = 0;
  // simdjson refuses a number with a fraction or exponent, and one out of range, here.
  if (value->get_int64().get(number) != simdjson::SUCCESS) {
    fail(name, "is not a signed 64-bit integer");
    return 0;
  }
  return number;
}

std::optional<std::int64_t> JsonMemberReader::optionalInt64(std::string_view name) {
  if (!find(name)) return std::nullopt;
  auto number = requiredInt64(name);
  if (!ok()) return std::nullopt;
  return number;
}

std::uint64_t JsonMemberReader::requiredUint64(std::string_view name) {
  auto value = require(name);
  if (!value) return 0;
  std::uint64_t number = 0;
  // Negative numbers are refused here: a value of -1 fails as "is not an unsigned 64-bit integer".
  if (value->get_uint64().get(number) != simdjson::SUCCESS) {
    fail(name, "is not an unsigned 64-bit integer");
    return 0;
  }
  return number;
}

std::optional<std::uint64_t> JsonMemberReader::optionalUint64(std::string_view name) {
  if (!find(name)) return std::nullopt;
  auto number = requiredUint64(name);
  if (!ok()) return std::nullopt;
  return number;
}

bool JsonMemberReader::requiredBool(std::string_view name) {
  auto value = require(name);
  if (!value) return false;
  bool flag = false;
  if (value->get_bool().get(flag) != simdjson::SUCCESS) {
    fail(name, "is not a boolean");
    return false;
  }
  return flag;
}

Bytes JsonMemberReader::requiredBase64(std::string_view name) {
  auto value = require(name);
  if (!value) return {};
  std::string_view text;
  if (value->get_string().get(text) != simdjson::SUCCESS) {
    fail(name, "is not a base64 string");
    return {};
  }
  // Wrong JSON type and bad encoding get different messages, so the failure says which it was.
  auto bytes = base64Decode(text);
  if (!bytes) {
    fail(name, "is not valid base64");
    return {};
  }
  return std::move(*bytes);
}

std::optional<Bytes> JsonMemberReader::optionalBase64(std::string_view name) {
  if (!find(name)) return std::nullopt;
  auto bytes = requiredBase64(name);
  if (!ok()) return std::nullopt;
  return bytes;
}

std::optional<simdjson::dom::object> JsonMemberReader::requiredObject(std::string_view name) {
  auto value = require(name);
  if (!value) return std::nullopt;
  simdjson::dom::object object;
  if (value->get_object().get(object) != simdjson::SUCCESS) {
    fail(name, "is not an object");
    return std::nullopt;
  }
  return object;
}

std::optional<simdjson::dom::object> JsonMemberReader::optionalObject(std::string_view name) {
  if (!find(name)) return std::nullopt;
  // No `ok()` check is needed, because `requiredObject` already answers none on failure.
  return requiredObject(name);
}

void JsonMemberReader::fail(std::string_view name, std::string_view what) {
  if (failure_) return;
  std::string description = "member \"";
  description += name;
  description += "\" ";
  description += what;
  failure_ = JsonReadFailure{std::move(description)};
}

// For example, an inner failure `member "x" is missing` found inside "template" is recorded as
// `member "template": member "x" is missing`.
void JsonMemberReader::failInside(std::string_view name, const JsonReadFailure& inner) {
  if (failure_) return;
  std::string description = "member \"";
  description += name;
  description += "\": ";
  description += inner.description;
  failure_ = JsonReadFailure{std::move(description)};
}

}  // namespace platform::fileprovider
