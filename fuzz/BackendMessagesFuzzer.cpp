// Decodes arbitrary bytes as every reply envelope, every result record and the reply id, and
// checks that the decoders agree with simdjson's fully validating DOM parser on whether the
// text is well-formed JSON. Then takes the text as a reply line down the path every reply
// takes: the quick look for its id, the one-walk strict reading that confirms it, and the id
// decoded alone where the look cannot place the line; and checks that they agree.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/internal/ReplyIdentifierGuess.h"

namespace {

using namespace vessamoor;

template <class T>
bool decodesAsMalformed(const std::string& text) {
  const auto decoded = decode<T>(text);
  return !decoded.ok() && decoded.error().kind == DecodingError::Kind::malformedJson;
}

// Well-formed JSON that the DOM parser refuses for its own limits, not for its syntax.
bool isDomLimit(simdjson::error_code error) {
  return error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE ||
         error == simdjson::DEPTH_ERROR;
}

// Our decoders refuse nesting beyond a few hundred levels; the DOM parser goes further.
bool isDeep(const std::string& text) {
  int open = 0;
  for (char c : text) open += (c == '[' || c == '{');
  return open > 400;
}

// The same outcome, read in one walk and alone: the same value, or the same failure (for text
// that is not JSON, where each walk stops at its own place, only the kind).
template <class T>
void expectSame(const Decoded<T>& oneWalk, const Decoded<T>& alone) {
  if (oneWalk.ok() != alone.ok()) std::abort();
  if (alone.ok()) {
    if (!(oneWalk.value() == alone.value())) std::abort();
  } else if (alone.error().kind == DecodingError::Kind::malformedJson) {
    if (oneWalk.error().kind != DecodingError::Kind::malformedJson) std::abort();
  } else if (!(oneWalk.error() == alone.error())) {
    std::abort();
  }
}

// A reply line for a call that decodes R, as the transport and the call read it.
template <class R>
void readAsReply(const std::string& line, const Decoded<BackendResponseIdentifier>& identifier) {
  const DecodedReply<R> reply = decodeReply<R>(line);
  // The call's one walk gives each part as decoding it alone does. This is also what makes the
  // line that the look could not place, once its id alone named the call, confirm that id.
  expectSame(reply.identifier, identifier);
  expectSame(reply.envelope, decode<BackendResponseEnvelope<R>>(line));
  // Whatever id the look names, the strict reading that confirms it names that id or none.
  if (const auto guess = guessReplyIdentifier(line); guess && reply.identifier.ok()) {
    if (reply.identifier.value().id != *guess) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const bool malformed[] = {
      decodesAsMalformed<BackendResponseIdentifier>(text),
      decodesAsMalformed<BackendResponseEnvelope<RemoteItemList>>(text),
      decodesAsMalformed<BackendResponseEnvelope<RemoteItem>>(text),
      decodesAsMalformed<BackendResponseEnvelope<RemoteItemContents>>(text),
      decodesAsMalformed<BackendResponseEnvelope<RemoteDeletion>>(text),
      decodesAsMalformed<RemoteItemList>(text),
      decodesAsMalformed<BackendFault>(text),
  };
  // Well-formedness is a property of the text: every decoder must see it alike.
  for (bool m : malformed) {
    if (m != malformed[0]) std::abort();
  }

  // The same text with spare capacity is read in place and must decode the same way.
  std::string roomy = text;
  roomy.reserve(text.size() + vessamoor::kJsonReadPadding);
  if (decodesAsMalformed<BackendResponseEnvelope<RemoteItemList>>(roomy) != malformed[0]) {
    std::abort();
  }

  simdjson::dom::parser parser;
  const auto error = parser.parse(text).error();
  if (!isDeep(text)) {
    if (!error && malformed[0]) std::abort();                        // refused valid JSON
    if (error && !isDomLimit(error) && !malformed[0]) std::abort();  // accepted invalid JSON
  }

  const auto identifier = decode<BackendResponseIdentifier>(text);
  readAsReply<RemoteItemList>(text, identifier);
  readAsReply<RemoteItem>(text, identifier);
  readAsReply<RemoteItemContents>(text, identifier);
  readAsReply<RemoteDeletion>(text, identifier);
  return 0;
}
