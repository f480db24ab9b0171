// Reading the enumeration state file: one whole-file read, then strict JSON with simdjson.
#include <array>
#include <cstddef>
#include <new>

#include "macos/VessamoorProvider/BackendTransport.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "macos/VessamoorProvider/internal/JsonReader.h"
#include "platform/digest/Digest.h"
#include "platform/fd/WholeFile.h"

namespace vessamoor {
namespace {

namespace od = simdjson::ondemand;

// A state file holds the identifiers of one reply line, each written at most twice as long as
// the reply has it (a solidus is written escaped) and without the rest of its item.
static_assert(kMaximumEnumerationStateBytes >= 2 * kMaximumReplyLineBytes + 4096);

// The "identifiers" member: true with `out` filled when it is an array of strings alone. The
// value is checked to its end whatever it holds; false with a syntax error in `ctx` when it is
// malformed.
bool readIdentifiers(json::Context& ctx, od::value value, std::vector<std::string>& out,
                     bool& isArrayOfStrings) {
  isArrayOfStrings = false;
  if (value.raw_json_token().front() != '[') return json::validate(ctx, value);
  od::array array;
  if (auto error = value.get_array().get(array)) return ctx.fail(error);
  if (!ctx.enter()) return false;
  bool allStrings = true;
  for (auto result : array) {
    od::value element;
    if (auto error = std::move(result).get(element)) return ctx.fail(error);
    if (!allStrings) {
      if (!json::validate(ctx, element)) return false;
      continue;
    }
    std::string& identifier = out.emplace_back();
    const json::Slot slot = json::readString(ctx, element, identifier);
    if (ctx.malformed()) return false;
    if (slot.read != json::Read::ok) allStrings = false;
  }
  ctx.leave();
  if (ctx.malformed()) return false;
  isArrayOfStrings = allStrings;
  return true;
}

std::optional<EnumerationState> decodeText(simdjson::padded_string_view input) {
  od::parser parser;
  od::document doc;
  if (parser.iterate(input).get(doc)) return std::nullopt;
  od::json_type type;
  if (doc.type().get(type) || type != od::json_type::object) return std::nullopt;
  od::value value;
  od::object object;
  if (doc.get_value().get(value) || value.get_object().get(object)) return std::nullopt;

  json::Context ctx;
  if (!ctx.enter()) return std::nullopt;
  static constexpr std::array<std::string_view, 2> kKeys{"anchor", "identifiers"};
  EnumerationState state;
  bool hasAnchor = false;
  bool hasIdentifiers = false;
  const bool wellFormed =
      json::forEachMember(ctx, object, kKeys, [&](std::size_t index, od::value member) {
        if (index == 0) {
          std::string_view text;
          const json::Slot slot = json::readStringView(ctx, member, text);
          if (slot.read == json::Read::ok) {
            if (auto bytes = platform::base64Decode(text)) {
              state.anchor = std::move(*bytes);
              hasAnchor = true;
            }
          }
          return !ctx.malformed();
        }
        return readIdentifiers(ctx, member, state.identifiers, hasIdentifiers);
      });
  if (!wellFormed) return std::nullopt;
  ctx.leave();
  // Once the object is read to its end, nothing but white space may follow it.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return std::nullopt;
  if (!hasAnchor || !hasIdentifiers) return std::nullopt;
  return state;
}

}  // namespace

std::optional<EnumerationState> decodeEnumerationState(const std::string& text) {
  if (text.capacity() - text.size() >= kJsonReadPadding) {
    return decodeText(simdjson::padded_string_view(text.data(), text.size(), text.capacity()));
  }
  std::string copy;
  copy.reserve(text.size() + kJsonReadPadding);
  copy.assign(text);
  return decodeText(simdjson::padded_string_view(copy.data(), copy.size(), copy.capacity()));
}

std::optional<EnumerationState> readEnumerationState(const std::filesystem::path& file) {
  try {
    // The spare capacity lets the JSON reader read the text in place.
    const platform::WholeFile text = platform::readWholeFile(
        file, static_cast<std::size_t>(kMaximumEnumerationStateBytes), kJsonReadPadding);
    if (text.error != 0) return std::nullopt;
    return decodeEnumerationState(text.bytes);
  } catch (const std::bad_alloc&) {
    // A file within the bound that the memory left cannot hold, or its identifiers: as if there
    // were none, so that the system enumerates afresh rather than the process ending.
    return std::nullopt;
  }
}

}  // namespace vessamoor
