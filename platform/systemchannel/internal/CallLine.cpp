#include "platform/systemchannel/internal/CallLine.h"

#include <cassert>
#include <string>

#include "platform/json/JsonWriter.h"
#include "platform/systemchannel/internal/CallLineRepair.h"

namespace platform::fileprovider {

namespace {

const ChannelFault kInvalidUtf8{ChannelFaultCode::invalidUtf8, "the line is not valid UTF-8"};
const ChannelFault kNotJson{ChannelFaultCode::notJson, "the line is not one JSON text"};

// The object and its id, recorded as used.
ReadLine readObject(simdjson::dom::element document, CallIdSet& usedIds) {
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return RefusedLine{std::nullopt,
                       {ChannelFaultCode::notAnObject, "the line is not a JSON object"}};
  }
  simdjson::dom::element idValue;
  if (object.at_key("id").get(idValue) != simdjson::SUCCESS || idValue.is_null()) {
    return RefusedLine{std::nullopt, {ChannelFaultCode::badId, "the call has no id"}};
  }
  std::int64_t id = 0;
  if (idValue.get_int64().get(id) != simdjson::SUCCESS) {
    return RefusedLine{std::nullopt,
                       {ChannelFaultCode::badId, "the id is not a signed 64-bit integer"}};
  }
  if (!usedIds.insert(id)) {
    return RefusedLine{id,
                       {ChannelFaultCode::repeatedId,
                        "the id " + std::to_string(id) + " was used by an earlier call"}};
  }
  return CallLine{id, object};
}

ChannelFault memberFault(simdjson::dom::object object, const MemberFault& fault) {
  std::string_view name;
  std::size_t place = 0;
  for (const auto member : object) {
    if (place++ == fault.member) {
      name = member.key;
      break;
    }
  }
  std::string description = "member " + quotedForFault(name);
  switch (fault.kind) {
    case MemberFaultKind::unpairedSurrogate:
      description += " holds a string that is not valid Unicode (an unpaired surrogate)";
      break;
    case MemberFaultKind::unpairedSurrogateInName:
      description += " has a name that is not valid Unicode (an unpaired surrogate)";
      break;
    case MemberFaultKind::numberOutOfRange:
      description += " holds a number out of range";
      break;
  }
  return {ChannelFaultCode::badMember, std::move(description)};
}

// Whether the parser may have refused the line for its text alone (see CallLineRepair.h).
bool mayBeRepaired(simdjson::error_code error) {
  return error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR ||
         error == simdjson::NUMBER_ERROR;
}

}  // namespace

ReadLine readCallLine(simdjson::dom::parser& parser, CallIdSet& usedIds, std::string_view line) {
  simdjson::dom::element document;
  const auto error = parser.parse(line.data(), line.size(), false).get(document);
  if (!error) return readObject(document, usedIds);
  // The parser may name another fault first (an unclosed string, say) in a line that is not
  // UTF-8 either.
  if (!mayBeRepaired(error) && isValidUtf8(line)) return RefusedLine{std::nullopt, kNotJson};

  const auto repaired = repairCallLine(line, parser);
  if (parser.parse(repaired.text.data(), repaired.text.size(), false).get(document)) {
    return RefusedLine{std::nullopt, repaired.invalidUtf8 || error == simdjson::UTF8_ERROR
                                         ? kInvalidUtf8
                                         : kNotJson};
  }
  auto read = readObject(document, usedIds);
  if (auto* refused = std::get_if<RefusedLine>(&read)) {
    // Without an id, a byte that is not UTF-8 is the fault to name, as it always was.
    if (repaired.invalidUtf8 && !refused->id) refused->fault = kInvalidUtf8;
    return read;
  }
  const auto& call = std::get<CallLine>(read);
  if (repaired.invalidUtf8) return RefusedLine{call.id, kInvalidUtf8};
  // The text parses now and did not before, so something inside a member was mended.
  assert(repaired.memberFault);
  if (!repaired.memberFault) return RefusedLine{call.id, kNotJson};
  return RefusedLine{call.id, memberFault(call.object, *repaired.memberFault)};
}

}  // namespace platform::fileprovider
