#pragma once

// Strict reading of one JSON text with simdjson's On-Demand API, for the record decoders of
// BackendMessages.cpp. On-Demand checks only what is read, so every value of the text is walked
// (the members no record names included) and nothing may follow the top-level value: a text
// decodes only when it is one well-formed JSON text as a whole. Internal to the extension's
// library; not thread-safe (one Context per decoding).

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "macos/VessamoorProvider/internal/DecodingError.h"
#include "platform/json/JsonNumber.h"

namespace vessamoor::json {

namespace od = simdjson::ondemand;

// How reading one member's value went. Malformed text is not among these: it ends the walk.
enum class Read : std::uint8_t { absent, ok, null, wrongType, doesNotFit, nested };

// The outcome of one member, kept per named member while an object is walked.
struct Slot {
  Read read = Read::absent;
  od::json_type found{};
};

// The walk's state: the first syntax error ends it.
class Context {
 public:
  // Texts nested deeper are refused as malformed. This bounds the recursion of the walk and
  // stays well below the parser's own limit of 1024 levels.
  static constexpr int kMaxDepth = 512;

  // Around the members of each object or array, counted from the top of the text.
  bool enter() { return ++depth_ <= kMaxDepth || fail(simdjson::DEPTH_ERROR); }
  void leave() { --depth_; }

  bool malformed() const { return syntax_ != simdjson::SUCCESS; }
  simdjson::error_code syntax() const { return syntax_; }
  // Records a syntax error; returns false so that callers can `return ctx.fail(e)`.
  bool fail(simdjson::error_code error) {
    if (syntax_ == simdjson::SUCCESS) syntax_ = error;
    return false;
  }

 private:
  simdjson::error_code syntax_ = simdjson::SUCCESS;
  int depth_ = 0;
};

// "a string", "a number", ... for failure texts.
const char* typeName(od::json_type type);

// The value is null, checked and read; false (malformed) when it only starts like null.
bool checkNull(Context& ctx, od::value& value);

// Checks a whole value, whatever it holds, down to every nested value. False when malformed.
bool validate(Context& ctx, od::value value);

// Strict scalar readers: the value is fully checked and `out` is written only on Read::ok.
Slot readString(Context& ctx, od::value value, std::string& out);
Slot readStringView(Context& ctx, od::value value, std::string_view& out);
Slot readBool(Context& ctx, od::value value, bool& out);
Slot readInt64(Context& ctx, od::value value, std::int64_t& out);

// True when `token` is a JSON number as the grammar writes it (platform/json's, one for all).
using platform::isJsonNumber;

// Walks every member of `object`: for the first member whose name is keys[i], calls
// `onMember(i, value)`, which must read the value; every other value is validated. False when
// the text is malformed.
template <std::size_t N, class OnMember>
bool forEachMember(Context& ctx, od::object object, const std::array<std::string_view, N>& keys,
                   OnMember&& onMember);

// Failure helpers.
[[nodiscard]] DecodingError typeFailure(od::json_type found, const char* expected);
// The failure of member `key` given its slot; `nested` is the failure of a nested record.
[[nodiscard]] DecodingError memberFailure(const Slot& slot, std::string_view key,
                                          const char* expected,
                                          std::optional<DecodingError>& nested);

// ---- implementation of the templates ----

// The member's name, checked; escapes are resolved only when there are any.
bool memberName(Context& ctx, od::field& field, std::string_view& name);

template <std::size_t N, class OnMember>
bool forEachMember(Context& ctx, od::object object, const std::array<std::string_view, N>& keys,
                   OnMember&& onMember) {
  std::array<bool, N> seen{};
  for (auto result : object) {
    od::field field;
    if (auto error = std::move(result).get(field)) return ctx.fail(error);
    std::string_view name;
    if (!memberName(ctx, field, name)) return false;
    std::size_t index = 0;
    while (index < N && name != keys[index]) ++index;
    // Of two members with the same name the first is taken; the later one is only checked.
    if (index == N || seen[index]) {
      if (!validate(ctx, field.value())) return false;
      continue;
    }
    seen[index] = true;
    if (!onMember(index, field.value())) return false;
  }
  return !ctx.malformed();
}

}  // namespace vessamoor::json
