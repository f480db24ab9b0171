// Decodes arbitrary bytes as every reply envelope, every result record and the reply id, and
// checks that the decoders agree with simdjson's fully validating DOM parser on whether the
// text is well-formed JSON.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "macos/VessamoorProvider/BackendMessages.h"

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
  roomy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  if (decodesAsMalformed<BackendResponseEnvelope<RemoteItemList>>(roomy) != malformed[0]) {
    std::abort();
  }

  simdjson::dom::parser parser;
  const auto error = parser.parse(text).error();
  if (!isDeep(text)) {
    if (!error && malformed[0]) std::abort();                        // refused valid JSON
    if (error && !isDomLimit(error) && !malformed[0]) std::abort();  // accepted invalid JSON
  }
  return 0;
}
