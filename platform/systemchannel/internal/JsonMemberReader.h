#pragma once

// Reading the members of one JSON object by name, with the conventions of the system channel's
// forms: a member that is null counts as absent, members not asked for are ignored, and of two
// members with the same name the first counts.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/Item.h"
#include "platform/systemchannel/ItemJson.h"

namespace platform::fileprovider {

// Reads members one after the other and keeps the first failure. After a failure every read
// answers an empty value and changes nothing, so a caller reads all it needs and checks
// `failure()` once at the end. Not thread-safe; the object read must outlive the reader.
class JsonMemberReader {
 public:
  explicit JsonMemberReader(simdjson::dom::object object) : object_(object) {}

  std::string requiredString(std::string_view name);
  std::optional<std::string> optionalString(std::string_view name);
  // Integers are JSON numbers without fraction or exponent, in the type's range.
  std::int64_t requiredInt64(std::string_view name);
  std::optional<std::int64_t> optionalInt64(std::string_view name);
  std::uint64_t requiredUint64(std::string_view name);
  std::optional<std::uint64_t> optionalUint64(std::string_view name);
  bool requiredBool(std::string_view name);
  // Standard base64 with padding, as platform/digest writes it.
  Bytes requiredBase64(std::string_view name);
  std::optional<Bytes> optionalBase64(std::string_view name);
  std::optional<simdjson::dom::object> requiredObject(std::string_view name);
  std::optional<simdjson::dom::object> optionalObject(std::string_view name);

  // Records a failure of member `name` (unless one is recorded already):
  // "member \"<name>\" <what>".
  void fail(std::string_view name, std::string_view what);
  // Records a failure found inside member `name` by another reader:
  // "member \"<name>\": <inner description>".
  void failInside(std::string_view name, const JsonReadFailure& inner);

  bool ok() const { return !failure_; }
  const std::optional<JsonReadFailure>& failure() const { return failure_; }

 private:
  // The member's value; none when it is absent or null, or after a failure.
  std::optional<simdjson::dom::element> find(std::string_view name);
  std::optional<simdjson::dom::element> require(std::string_view name);

  simdjson::dom::object object_;
  std::optional<JsonReadFailure> failure_;
};

}  // namespace platform::fileprovider
