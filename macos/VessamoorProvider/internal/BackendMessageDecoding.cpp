// Decoding of the host protocol's replies: one strict walk over the whole text with simdjson's
// On-Demand API (see JsonReader.h), filling the records as it goes.

#include <array>
#include <new>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/internal/DecodingInput.h"
#include "macos/VessamoorProvider/internal/JsonReader.h"

namespace vessamoor {

namespace {

using json::Context;
namespace od = json::od;
using json::Read;
using json::Slot;

// Names of the JSON types that a failure says a member should have; each Codec's `expected` table
// picks one per member.
constexpr const char* kString = "a string";
constexpr const char* kBoolean = "a boolean";
constexpr const char* kInteger = "an integer";
constexpr const char* kObject = "an object";
constexpr const char* kArray = "an array";

// Declared ahead because readRecord and readList call it for nested records, and the Codec
// specializations below call those.
template <class T>
bool decodeRecord(Context& ctx, od::value value, T& out, std::optional<DecodingError>& failure);

// A member that holds a record: null is an outcome; any failure inside is `Read::nested`.
template <class T>
Slot readRecord(Context& ctx, od::value value, T& out, std::optional<DecodingError>& failure) {
  od::json_type type;
  if (auto error = value.type().get(type)) {
    ctx.fail(error);
    return {};
  }
  // Null must be a well-formed literal before it counts as Read::null, which judgeMembers accepts
  // only for a member that is not required.
  if (type == od::json_type::null) {
    if (!json::checkNull(ctx, value)) return {};
    return {Read::null, type};
  }
  // False here means malformed text. A record that parsed but failed sets `failure`, which becomes
  // Read::nested so that the caller's judgment can quote the inner failure.
  if (!decodeRecord(ctx, value, out, failure)) return {};
  return {failure ? Read::nested : Read::ok, type};
}

// An optional member that holds a record.
template <class T>
Slot readOptionalRecord(Context& ctx, od::value value, std::optional<T>& out,
                        std::optional<DecodingError>& failure) {
  // Decoded in place into a fresh value. Anything but ok (null or a nested failure) empties the
  // optional again, so a half-filled record never shows.
  const Slot slot = readRecord(ctx, value, out.emplace(), failure);
  if (slot.read != Read::ok) out.reset();
  return slot;
}

Slot readOptionalString(Context& ctx, od::value value, std::optional<std::string>& out) {
  // Read into a local, so that `out` changes only when a string was read; null or a wrong type
  // leaves it as it was.
  std::string text;
  const Slot slot = json::readString(ctx, value, text);
  if (slot.read == Read::ok) out = std::move(text);
  return slot;
}

// A list of records: the first failing element fails the list; the rest is only checked.
template <class T>
Slot readList(Context& ctx, od::value value, std::vector<T>& out,
              std::optional<DecodingError>& failure) {
  od::json_type type;
  if (auto error = value.type().get(type)) {
    ctx.fail(error);
    return {};
  }
  // A value that is not an array is still walked to its end with validate, so the text is checked
  // in full even though the member fails as wrongType.
  if (type != od::json_type::array) {
    if (type == od::json_type::null) {
      if (!json::checkNull(ctx, value)) return {};
      return {Read::null, type};
    }
    if (!json::validate(ctx, value)) return {};
    return {Read::wrongType, type};
  }
  od::array array;
  if (auto error = value.get_array().get(array)) {
    ctx.fail(error);
    return {};
  }
  // Paired with ctx.leave() below; every malformed path here returns an empty Slot.
  if (!ctx.enter()) return {};
  std::size_t index = 0;
  for (auto result : array) {
    od::value element;
    if (auto error = std::move(result).get(element)) {
      ctx.fail(error);
      return {};
    }
    // After the first failing element the rest are only validated, so the text is still checked to
    // its end and `out` keeps just the elements before it. For example, if elements 0 and 1 decode
    // and element 2 fails, `out` holds two records and the failure is prefixed with 2.
    if (failure) {
      if (!json::validate(ctx, element)) return {};
      continue;
    }
    T& record = out.emplace_back();
    if (!decodeRecord(ctx, element, record, failure)) return {};
    // The failing element's partial record is dropped, and its index is prepended to the failure.
    if (failure) {
      out.pop_back();
      failure->prepend(index);
    }
    ++index;
  }
  ctx.leave();
  if (ctx.malformed()) return {};
  return {failure ? Read::nested : Read::ok, type};
}

// What each record is made of: its member names in decoding order, which of them are
// required, the JSON type each needs, and how each is read into the record.
template <class T>
struct Codec;

// For every Codec, `member` gets a member's position in `keys`, so keys, required, expected and
// the cases of `member` must stay in one order. Here all five flags are required booleans, taken
// through a pointer table in that order.
template <>
struct Codec<RemoteItemPermissions> {
  static constexpr std::array<std::string_view, 5> keys{"canAddChildren", "canRename", "canMove",
                                                        "canDelete", "canWriteContents"};
  static constexpr std::array<bool, 5> required{true, true, true, true, true};
  static constexpr std::array<const char*, 5> expected{kBoolean, kBoolean, kBoolean, kBoolean,
                                                       kBoolean};
  static Slot member(Context& ctx, std::size_t i, od::value v, RemoteItemPermissions& out,
                     std::optional<DecodingError>&) {
    bool* const flags[] = {&out.canAddChildren, &out.canRename, &out.canMove, &out.canDelete,
                           &out.canWriteContents};
    return json::readBool(ctx, v, *flags[i]);
  }
};

template <>
struct Codec<RemoteItem> {
  static constexpr std::array<std::string_view, 8> keys{
      "identifier", "filename",       "parentIdentifier", "isFolder",
      "size",       "contentVersion", "permissions",      "modifiedAt"};
  // Only identifier and filename are required; the other six members may be absent or null.
  static constexpr std::array<bool, 8> required{true,  true,  false, false,
                                                false, false, false, false};
  static constexpr std::array<const char*, 8> expected{kString,  kString, kString, kBoolean,
                                                       kInteger, kString, kObject, kString};
  static Slot member(Context& ctx, std::size_t i, od::value v, RemoteItem& out,
                     std::optional<DecodingError>& nested) {
    switch (i) {
      case 0:
        return json::readString(ctx, v, out.identifier);
      case 1:
        return json::readString(ctx, v, out.filename);
      case 2:
        return json::readString(ctx, v, out.parentIdentifier);
      case 3:
        return json::readBool(ctx, v, out.isFolder);
      case 4:
        return json::readInt64(ctx, v, out.size);
      case 5:
        return json::readString(ctx, v, out.contentVersion);
      case 6:
        return readRecord(ctx, v, out.permissions, nested);
      // Index 7, modifiedAt.
      default: {
        // A text that is no date leaves the item without one; only a non-string fails.
        std::string_view text;
        const Slot slot = json::readStringView(ctx, v, text);
        if (slot.read == Read::ok) out.modifiedAt = modifiedAtDateFormatter().date(text);
        return slot;
      }
    }
  }
};

template <>
struct Codec<RemoteItemList> {
  static constexpr std::array<std::string_view, 1> keys{"items"};
  // items is required, so a null or absent list fails the record, while an empty array gives an
  // empty list. Given "items": 5, readList yields wrongType, and the failure names items and "an
  // array".
  static constexpr std::array<bool, 1> required{true};
  static constexpr std::array<const char*, 1> expected{kArray};
  static Slot member(Context& ctx, std::size_t, od::value v, RemoteItemList& out,
                     std::optional<DecodingError>& nested) {
    return readList(ctx, v, out.items, nested);
  }
};

template <>
struct Codec<RemoteItemContents> {
  static constexpr std::array<std::string_view, 2> keys{"item", "downloadUrl"};
  static constexpr std::array<bool, 2> required{true, true};
  static constexpr std::array<const char*, 2> expected{kObject, kString};
  static Slot member(Context& ctx, std::size_t i, od::value v, RemoteItemContents& out,
                     std::optional<DecodingError>& nested) {
    if (i == 0) return readRecord(ctx, v, out.item, nested);
    return json::readString(ctx, v, out.downloadUrl);
  }
};

template <>
struct Codec<RemoteDeletion> {
  static constexpr std::array<std::string_view, 1> keys{"identifier"};
  // The only member is optional, so an empty object decodes to a deletion with no identifier.
  static constexpr std::array<bool, 1> required{false};
  static constexpr std::array<const char*, 1> expected{kString};
  static Slot member(Context& ctx, std::size_t, od::value v, RemoteDeletion& out,
                     std::optional<DecodingError>&) {
    return readOptionalString(ctx, v, out.identifier);
  }
};

template <>
struct Codec<BackendFault> {
  static constexpr std::array<std::string_view, 2> keys{"code", "message"};
  static constexpr std::array<bool, 2> required{true, true};
  static constexpr std::array<const char*, 2> expected{kInteger, kString};
  static Slot member(Context& ctx, std::size_t i, od::value v, BackendFault& out,
                     std::optional<DecodingError>&) {
    if (i == 0) return json::readInt64(ctx, v, out.code);
    return json::readString(ctx, v, out.message);
  }
};

template <>
struct Codec<BackendResponseIdentifier> {
  static constexpr std::array<std::string_view, 1> keys{"id"};
  static constexpr std::array<bool, 1> required{true};
  static constexpr std::array<const char*, 1> expected{kString};
  static Slot member(Context& ctx, std::size_t, od::value v, BackendResponseIdentifier& out,
                     std::optional<DecodingError>&) {
    return json::readString(ctx, v, out.id);
  }
};

template <class R>
struct Codec<BackendResponseEnvelope<R>> {
  static constexpr std::array<std::string_view, 2> keys{"result", "error"};
  // Both are optional, so an object with neither, or with both, decodes here. readOptionalRecord
  // leaves each one empty unless it decoded fully.
  static constexpr std::array<bool, 2> required{false, false};
  static constexpr std::array<const char*, 2> expected{kObject, kObject};
  static Slot member(Context& ctx, std::size_t i, od::value v, BackendResponseEnvelope<R>& out,
                     std::optional<DecodingError>& nested) {
    if (i == 0) return readOptionalRecord(ctx, v, out.result, nested);
    return readOptionalRecord(ctx, v, out.error, nested);
  }
};

// What walking one object as T found: its members as read, and the failure inside the earliest
// nested member that failed (the only one that can win). `notObject` when it was no object.
template <std::size_t N>
struct WalkedRecord {
  // Set when the value is no object. judgeMembers then returns it before looking at any member.
  std::optional<DecodingError> notObject;
  std::array<Slot, N> slots{};
  std::optional<DecodingError> nested;
  // N means no nested failure yet. A failing member with a lower index replaces the kept one, so
  // the earliest one in decoding order wins, whatever the order in the text. If "error" (1) comes
  // first and fails, and "result" (0) fails after it, result's failure is kept.
  std::size_t nestedIndex = N;
};

// Walks one object as T, the whole of it. False only when malformed.
template <class T>
bool walkRecord(Context& ctx, od::value value, T& out,
                WalkedRecord<Codec<T>::keys.size()>& walked) {
  using C = Codec<T>;
  od::json_type type;
  if (auto error = value.type().get(type)) return ctx.fail(error);
  // A value that is no object is recorded, not failed. It is validated to its end so that the walk
  // stays in step with the text.
  if (type != od::json_type::object) {
    walked.notObject = json::typeFailure(type, kObject);
    return json::validate(ctx, value);
  }
  od::object object;
  if (auto error = value.get_object().get(object)) return ctx.fail(error);
  if (!ctx.enter()) return false;
  // Each member is read through C::member by its index in keys. The callback's false stops the
  // walk once the context is malformed.
  const bool wellFormed =
      json::forEachMember(ctx, object, C::keys, [&](std::size_t i, od::value member) {
        // Fresh for each member, so one member's nested failure never attaches to another's Slot.
        std::optional<DecodingError> inner;
        walked.slots[i] = C::member(ctx, i, member, out, inner);
        if (inner && i < walked.nestedIndex) {
          walked.nested = std::move(inner);
          walked.nestedIndex = i;
        }
        return !ctx.malformed();
      });
  // On a malformed walk leave is skipped and false goes up; the whole decoding is given up then.
  if (!wellFormed) return false;
  ctx.leave();
  return true;
}

// Judges the members [first, last) of a walked T in decoding order: the first failing one.
template <class T, std::size_t N>
std::optional<DecodingError> judgeMembers(WalkedRecord<N>& walked, std::size_t first,
                                          std::size_t last) {
  using C = Codec<T>;
  // A value that was no object fails first, whatever range is asked for.
  if (walked.notObject) return walked.notObject;
  for (std::size_t i = first; i < last; ++i) {
    const Read read = walked.slots[i].read;
    if (read == Read::ok) continue;
    // Absent and null pass only for optional members. Any other read fails: a wrong type, a nested
    // failure, or absent or null on a required member.
    if ((read == Read::absent || read == Read::null) && !C::required[i]) continue;
    return json::memberFailure(walked.slots[i], C::keys[i], C::expected[i], walked.nested);
  }
  return std::nullopt;
}

// Decodes one object as T. The whole object is walked; then the members are judged in
// decoding order and the first failing one becomes `failure`. False only when malformed.
template <class T>
bool decodeRecord(Context& ctx, od::value value, T& out, std::optional<DecodingError>& failure) {
  WalkedRecord<Codec<T>::keys.size()> walked;
  if (!walkRecord(ctx, value, out, walked)) return false;
  failure = judgeMembers<T>(walked, 0, Codec<T>::keys.size());
  return true;
}

// A reply read once as both the transport's record and the client's: the envelope's members
// first, in its own order, then "id".
template <class R>
struct IdentifiedEnvelope {
  // Members 0 and 1 go to the envelope and member 2 to the identifier, so one walk of the text
  // fills both.
  BackendResponseEnvelope<R> envelope;
  BackendResponseIdentifier identifier;
};

template <class R>
struct Codec<IdentifiedEnvelope<R>> {
  using Envelope = Codec<BackendResponseEnvelope<R>>;
  using Identifier = Codec<BackendResponseIdentifier>;
  // Built from the two codecs' own tables, so a change to either carries over. Indices 0 and 1 map
  // to the envelope's, and 2 maps to the identifier's index 0.
  static constexpr std::array<std::string_view, 3> keys{Envelope::keys[0], Envelope::keys[1],
                                                        Identifier::keys[0]};
  static constexpr std::array<bool, 3> required{Envelope::required[0], Envelope::required[1],
                                                Identifier::required[0]};
  static constexpr std::array<const char*, 3> expected{Envelope::expected[0], Envelope::expected[1],
                                                       Identifier::expected[0]};
  static Slot member(Context& ctx, std::size_t i, od::value v, IdentifiedEnvelope<R>& out,
                     std::optional<DecodingError>& nested) {
    if (i < 2) return Envelope::member(ctx, i, v, out.envelope, nested);
    return Identifier::member(ctx, 0, v, out.identifier, nested);
  }
};

// Every error of the parser ends up here. The parser reports a failed allocation of its own as
// an error code; that is running out of memory, not a malformed text, and leaves the decoding as
// std::bad_alloc, as any other failed allocation does, so that no caller takes the text for one
// that it may drop.
[[nodiscard]] DecodingError malformed(simdjson::error_code error, std::string where = {}) {
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  // `where` is appended to the parser's message, for example " (near byte 17)".
  return DecodingError{DecodingError::Kind::malformedJson,
                       {},
                       {},
                       std::string(simdjson::error_message(error)) + where};
}

bool onlyWhitespace(std::string_view text) {
  // The four JSON white-space characters. An empty rest also passes, since find_first_not_of then
  // returns npos.
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// A top-level value that is no object still has to be well-formed, and alone in the text.
bool checkScalarDocument(od::document& doc, od::json_type type, std::string_view text,
                         simdjson::error_code& error) {
  // Strings, booleans and null are read in full to catch a bad token; a number's grammar is
  // checked below against its raw token.
  switch (type) {
    case od::json_type::string: {
      std::string_view ignored;
      error = doc.get_string().get(ignored);
      break;
    }
    case od::json_type::boolean: {
      bool ignored;
      error = doc.get_bool().get(ignored);
      break;
    }
    case od::json_type::null: {
      bool isNull = false;
      error = doc.is_null().get(isNull);
      // is_null answers false without an error for a value that is not null, so a false answer is
      // turned into an atom error here.
      if (!error && !isNull) error = simdjson::N_ATOM_ERROR;
      break;
    }
    default:
      break;
  }
  if (error) return false;
  std::string_view token;
  if ((error = doc.raw_json_token().get(token))) return false;
  // The raw token can carry white space after the value, so it is trimmed before isJsonNumber
  // checks the grammar.
  if (type == od::json_type::number &&
      !json::isJsonNumber(token.substr(0, token.find_last_not_of(" \t\n\r") + 1))) {
    error = simdjson::NUMBER_ERROR;
    return false;
  }
  // The offset just past the token in the whole text. For "42  x", the token "42  " ends at 4, and
  // the "x" left after it is trailing content.
  const auto end = static_cast<std::size_t>(token.data() + token.size() - text.data());
  if (!onlyWhitespace(text.substr(end))) {
    error = simdjson::TRAILING_CONTENT;
    return false;
  }
  return true;
}

// A whole text walked as T: why it is malformed, or what the walk found.
template <class T>
struct WalkedText {
  std::optional<DecodingError> malformed;
  T out{};
  WalkedRecord<Codec<T>::keys.size()> walked;
};

template <class T>
void walkText(od::parser& parser, simdjson::padded_string_view input, WalkedText<T>& text) {
  od::document doc;
  if (auto error = parser.iterate(input).get(doc)) {
    text.malformed = malformed(error);
    return;
  }
  od::json_type type;
  if (auto error = doc.type().get(type)) {
    text.malformed = malformed(error);
    return;
  }
  // Arrays take this path too: walkRecord records notObject for them and validates them to their
  // end.
  if (type == od::json_type::object || type == od::json_type::array) {
    Context ctx;
    od::value value;
    if (auto error = doc.get_value().get(value)) {
      text.malformed = malformed(error);
      return;
    }
    if (!walkRecord(ctx, value, text.out, text.walked)) {
      const char* location = nullptr;
      // The byte offset is added only when the parser can still give a position.
      if (!doc.current_location().get(location)) {
        text.malformed =
            malformed(ctx.syntax(), " (near byte " + std::to_string(location - input.data()) + ")");
        return;
      }
      text.malformed = malformed(ctx.syntax());
      return;
    }
    // Once the value is read to its end, nothing but white space may follow.
    const char* rest = nullptr;
    // A position that can still be taken means tokens remain after the value. At the end the call
    // reports an error, and nothing is set.
    if (!doc.current_location().get(rest)) text.malformed = malformed(simdjson::TRAILING_CONTENT);
  } else {
    simdjson::error_code error = simdjson::SUCCESS;
    if (!checkScalarDocument(doc, type, input, error)) {
      text.malformed = malformed(error);
      return;
    }
    // A well-formed scalar is no record. It fails through judgeMembers as a type failure, not as
    // malformed JSON.
    text.walked.notObject = json::typeFailure(type, kObject);
  }
}

template <class T>
[[nodiscard]] Decoded<T> decodeText(od::parser& parser, simdjson::padded_string_view input) {
  WalkedText<T> text;
  walkText(parser, input, text);
  // Malformed text wins over any member failure. Otherwise the first failing member in decoding
  // order is returned, and failing none, the filled record.
  if (text.malformed) return std::move(*text.malformed);
  if (auto failure = judgeMembers<T>(text.walked, 0, Codec<T>::keys.size())) {
    return std::move(*failure);
  }
  return std::move(text.out);
}

template <class R>
[[nodiscard]] DecodedReply<R> decodeReplyText(od::parser& parser,
                                              simdjson::padded_string_view input) {
  using Both = IdentifiedEnvelope<R>;
  WalkedText<Both> text;
  walkText(parser, input, text);
  // Malformed text fails both halves with the same error. The copy is made before the move, since
  // a braced list is evaluated left to right.
  if (text.malformed) return {*text.malformed, std::move(*text.malformed)};
  // The identifier's member has no nested failure to take, so it is judged first.
  auto identifierFailure = judgeMembers<Both>(text.walked, 2, 3);
  // Judged apart, so that a bad envelope still leaves a usable id. For example,
  // {"id":"7","result":5} gives id 7, while the envelope fails on result.
  auto envelopeFailure = judgeMembers<Both>(text.walked, 0, 2);
  DecodedReply<R> reply{
      identifierFailure ? Decoded<BackendResponseIdentifier>(std::move(*identifierFailure))
                        : Decoded<BackendResponseIdentifier>(std::move(text.out.identifier)),
      envelopeFailure ? Decoded<BackendResponseEnvelope<R>>(std::move(*envelopeFailure))
                      : Decoded<BackendResponseEnvelope<R>>(std::move(text.out.envelope))};
  return reply;
}

}  // namespace

template <class T>
Decoded<T> decode(const std::string& text) {
  // Each overload goes through DecodingInput, which gives the shared decoding its parser and the
  // padded text.
  json::DecodingInput input(text);
  return decodeText<T>(input.parser(), input.text());
}

template <class R>
DecodedReply<R> decodeReply(const std::string& text) {
  json::DecodingInput input(text);
  return decodeReplyText<R>(input.parser(), input.text());
}

template <class T>
Decoded<T> decode(PaddedText text) {
  json::DecodingInput input(text);
  return decodeText<T>(input.parser(), input.text());
}

template <class R>
DecodedReply<R> decodeReply(PaddedText text) {
  json::DecodingInput input(text);
  return decodeReplyText<R>(input.parser(), input.text());
}

// Explicit instantiations, since the templates are defined only here. The PaddedText overloads are
// made only for the identifier and the four replies.
template Decoded<BackendResponseIdentifier> decode(const std::string&);
template Decoded<BackendFault> decode(const std::string&);
template Decoded<RemoteItemPermissions> decode(const std::string&);
template Decoded<RemoteItem> decode(const std::string&);
template Decoded<RemoteItemList> decode(const std::string&);
template Decoded<RemoteItemContents> decode(const std::string&);
template Decoded<RemoteDeletion> decode(const std::string&);
template Decoded<BackendResponseEnvelope<RemoteItem>> decode(const std::string&);
template Decoded<BackendResponseEnvelope<RemoteItemList>> decode(const std::string&);
template Decoded<BackendResponseEnvelope<RemoteItemContents>> decode(const std::string&);
template Decoded<BackendResponseEnvelope<RemoteDeletion>> decode(const std::string&);
template DecodedReply<RemoteItem> decodeReply(const std::string&);
template DecodedReply<RemoteItemList> decodeReply(const std::string&);
template DecodedReply<RemoteItemContents> decodeReply(const std::string&);
template DecodedReply<RemoteDeletion> decodeReply(const std::string&);
template Decoded<BackendResponseIdentifier> decode(PaddedText);
template DecodedReply<RemoteItem> decodeReply(PaddedText);
template DecodedReply<RemoteItemList> decodeReply(PaddedText);
template DecodedReply<RemoteItemContents> decodeReply(PaddedText);
template DecodedReply<RemoteDeletion> decodeReply(PaddedText);

}  // namespace vessamoor
