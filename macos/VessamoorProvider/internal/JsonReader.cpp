#include "macos/VessamoorProvider/internal/JsonReader.h"

#include <charconv>

namespace vessamoor::json {

namespace {

std::string_view trimTrailingWhitespace(std::string_view token) {
  while (!token.empty()) {
    const char c = token.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    token.remove_suffix(1);
  }
  return token;
}

// Reads the type of a value; false (and a syntax error recorded) when there is none.
bool typeOf(Context& ctx, od::value& value, od::json_type& type) {
  if (auto error = value.type().get(type)) return ctx.fail(error);
  return true;
}

// A string value's contents without copying when it holds no escape (stage 1 has already
// checked its UTF-8 and control characters); escapes are resolved, and checked, by simdjson.
bool stringContents(Context& ctx, od::value& value, std::string_view& out) {
  const std::string_view token = trimTrailingWhitespace(value.raw_json_token());
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return ctx.fail(simdjson::STRING_ERROR);
  }
  const std::string_view contents = token.substr(1, token.size() - 2);
  if (contents.find('\\') == std::string_view::npos) {
    // Consumed all the same: On-Demand would skip an unread string, and its skipping takes a
    // string followed by ":" for a member name, so `"a":"b":"c"` would pass unseen.
    od::raw_json_string raw;
    if (auto error = value.get_raw_json_string().get(raw)) return ctx.fail(error);
    out = contents;
    return true;
  }
  if (auto error = value.get_string().get(out)) return ctx.fail(error);
  return true;
}

// A number value's token, checked against the JSON grammar. The value is left unread: On-Demand
// skips an unread number as exactly one token, and the next one is then checked as usual.
bool numberToken(Context& ctx, od::value& value, std::string_view& out) {
  out = trimTrailingWhitespace(value.raw_json_token());
  return isJsonNumber(out) || ctx.fail(simdjson::NUMBER_ERROR);
}

// For the readers: null and wrong types are outcomes, after the value has been checked.
Slot otherThan(Context& ctx, od::value& value, od::json_type found) {
  if (found == od::json_type::null) {
    if (!checkNull(ctx, value)) return {};
    return {Read::null, found};
  }
  if (!validate(ctx, value)) return {};
  return {Read::wrongType, found};
}

}  // namespace

bool checkNull(Context& ctx, od::value& value) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull)) return ctx.fail(error);
  return isNull || ctx.fail(simdjson::N_ATOM_ERROR);
}

const char* typeName(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "a value";
}

bool memberName(Context& ctx, od::field& field, std::string_view& name) {
  // For speed: a name without a backslash is taken as it stands in the text instead of being
  // unescaped by simdjson. Against unescaping every name, taking turns decode by decode in one run:
  // bench_backend_messages' decode of 100,000 items 24% faster (the median of 15 runs of 60
  // decodes, 7% to 28%), bench_enumeration's change enumeration of 100,000 items 7.5% (7 runs of
  // 40). It costs no memory: the name is a view into the text, not a copy in the parser's buffer.
  // The raw name ends at its closing quote; stopping at the first backslash means an escaped
  // quote is never mistaken for the end.
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') {
    name = std::string_view(start, static_cast<std::size_t>(end - start));
    return true;
  }
  if (auto error = field.unescaped_key().get(name)) return ctx.fail(error);
  return true;
}

bool validate(Context& ctx, od::value value) {
  od::json_type type;
  if (!typeOf(ctx, value, type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto error = value.get_object().get(object)) return ctx.fail(error);
      if (!ctx.enter()) return false;
      for (auto result : object) {
        od::field field;
        if (auto error = std::move(result).get(field)) return ctx.fail(error);
        // A name is checked like any string: only its escapes need more than consuming it.
        std::string_view name;
        if (!memberName(ctx, field, name)) return false;
        if (!validate(ctx, field.value())) return false;
      }
      ctx.leave();
      return !ctx.malformed();
    }
    case od::json_type::array: {
      od::array array;
      if (auto error = value.get_array().get(array)) return ctx.fail(error);
      if (!ctx.enter()) return false;
      for (auto result : array) {
        od::value element;
        if (auto error = std::move(result).get(element)) return ctx.fail(error);
        if (!validate(ctx, element)) return false;
      }
      ctx.leave();
      return !ctx.malformed();
    }
    case od::json_type::string: {
      std::string_view ignored;
      return stringContents(ctx, value, ignored);
    }
    case od::json_type::number: {
      std::string_view ignored;
      return numberToken(ctx, value, ignored);
    }
    case od::json_type::boolean: {
      bool ignored;
      if (auto error = value.get_bool().get(ignored)) return ctx.fail(error);
      return true;
    }
    case od::json_type::null:
      return checkNull(ctx, value);
  }
  return ctx.fail(simdjson::TAPE_ERROR);
}

// The first character of a value's token tells its JSON type; the readers look at it before
// anything else and ask simdjson for the type only when the value is not what they expect.
Slot readStringView(Context& ctx, od::value value, std::string_view& out) {
  if (value.raw_json_token().front() != '"') {
    od::json_type type;
    if (!typeOf(ctx, value, type)) return {};
    return otherThan(ctx, value, type);
  }
  if (!stringContents(ctx, value, out)) return {};
  return {Read::ok, od::json_type::string};
}

Slot readString(Context& ctx, od::value value, std::string& out) {
  std::string_view view;
  const Slot slot = readStringView(ctx, value, view);
  if (slot.read == Read::ok) out.assign(view);
  return slot;
}

Slot readBool(Context& ctx, od::value value, bool& out) {
  bool flag = false;
  if (!value.get_bool().get(flag)) {
    out = flag;
    return {Read::ok, od::json_type::boolean};
  }
  od::json_type type;
  if (!typeOf(ctx, value, type)) return {};
  // Starts like true or false but is neither.
  if (type == od::json_type::boolean) {
    ctx.fail(simdjson::T_ATOM_ERROR);
    return {};
  }
  return otherThan(ctx, value, type);
}

Slot readInt64(Context& ctx, od::value value, std::int64_t& out) {
  const char first = value.raw_json_token().front();
  if (first != '-' && (first < '0' || first > '9')) {
    od::json_type type;
    if (!typeOf(ctx, value, type)) return {};
    return otherThan(ctx, value, type);
  }
  std::string_view token;
  if (!numberToken(ctx, value, token)) return {};
  const Slot doesNotFit{Read::doesNotFit, od::json_type::number};
  // Only integers written as such: 5.0 and 1e3 do not fit, like numbers beyond 64 bits.
  if (token.find_first_of(".eE") != std::string_view::npos) return doesNotFit;
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
  if (error != std::errc() || end != token.data() + token.size()) return doesNotFit;
  out = parsed;
  return {Read::ok, od::json_type::number};
}

DecodingError typeFailure(od::json_type found, const char* expected) {
  return DecodingError{DecodingError::Kind::wrongType, {}, expected, typeName(found)};
}

DecodingError memberFailure(const Slot& slot, std::string_view key, const char* expected,
                            std::optional<DecodingError>& nested) {
  using Kind = DecodingError::Kind;
  DecodingError failure;
  switch (slot.read) {
    case Read::absent:
      failure.kind = Kind::missingMember;
      break;
    case Read::null:
      failure.kind = Kind::nullValue;
      failure.expected = expected;
      break;
    case Read::wrongType:
      failure = typeFailure(slot.found, expected);
      break;
    case Read::doesNotFit:
      failure.kind = Kind::numberDoesNotFit;
      failure.found = "a number with a fraction, an exponent or beyond 64 bits";
      break;
    case Read::nested:
      failure = std::move(*nested);
      break;
    case Read::ok:
      break;
  }
  failure.prepend(std::string(key));
  return failure;
}

}  // namespace vessamoor::json
