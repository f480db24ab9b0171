// The enumeration state file's reader and writer, against simdjson's fully validating DOM parser
// and a plain reference for the anchor. Each input is used twice:
//
// - as a state file's text: the reader takes exactly the texts that are well-formed JSON holding
//   the format (as the DOM parser reads them; save for the DOM parser's number limits and the
//   reader's depth limit), with the values the DOM parser finds; what it takes, the writer
//   writes back to a text that reads as the same state;
// - as a state to write: the bytes up to the first 0xFF are the anchor, each run of bytes between
//   later 0xFF bytes an identifier. The writer writes every state whose identifiers are UTF-8,
//   as compact well-formed JSON that reads back as the same state, and refuses any other; and
//   the anchor of the identifiers is the digest of a text made of a stable sort of their
//   normalized forms, which reads back as that sorted list (so no other list has its text).
//   The identifiers never hold 0xFF, so a text that starts with it is one of the second form.

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "macos/VessamoorProvider/internal/JsonReader.h"
#include "platform/digest/Digest.h"

namespace {

using vessamoor::EnumerationState;
namespace dom = simdjson::dom;

void check(bool holds) {
  if (!holds) std::abort();
}

// Well-formed JSON that the DOM parser refuses for its own limits, not for its syntax.
bool isDomLimit(simdjson::error_code error) {
  return error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE ||
         error == simdjson::DEPTH_ERROR;
}

// How deeply objects and arrays nest in `element`, the outermost counting 1; 0 for a scalar.
int depthOf(dom::element element) {
  int deepest = 0;
  switch (element.type()) {
    case dom::element_type::ARRAY:
      for (dom::element child : dom::array(element)) deepest = std::max(deepest, depthOf(child));
      return deepest + 1;
    case dom::element_type::OBJECT:
      for (dom::key_value_pair field : dom::object(element)) {
        deepest = std::max(deepest, depthOf(field.value));
      }
      return deepest + 1;
    default:
      return 0;
  }
}

// The state that a well-formed document holds, read with the DOM: the first "anchor" member, a
// string that is valid base64, and the first "identifiers" member, an array of strings.
std::optional<EnumerationState> stateOf(dom::element document) {
  dom::object object;
  if (document.get(object)) return std::nullopt;
  std::optional<dom::element> anchor, identifiers;
  for (dom::key_value_pair field : object) {
    if (field.key == "anchor" && !anchor) anchor = field.value;
    if (field.key == "identifiers" && !identifiers) identifiers = field.value;
  }
  if (!anchor || !identifiers) return std::nullopt;
  std::string_view anchorText;
  dom::array array;
  if (anchor->get(anchorText) || identifiers->get(array)) return std::nullopt;
  auto bytes = platform::base64Decode(anchorText);
  if (!bytes) return std::nullopt;
  // Only the one text that the writer would write for these bytes is taken.
  check(platform::base64Encode(*bytes) == anchorText);
  EnumerationState state{std::move(*bytes), {}};
  for (dom::element element : array) {
    std::string_view identifier;
    if (element.get(identifier)) return std::nullopt;
    state.identifiers.emplace_back(identifier);
  }
  return state;
}

void readAsStateFile(const std::string& text) {
  const auto state = vessamoor::decodeEnumerationState(text);
  // The same text with spare capacity is read in place and must read the same.
  std::string roomy = text;
  roomy.reserve(text.size() + vessamoor::kJsonReadPadding);
  check(vessamoor::decodeEnumerationState(roomy) == state);

  dom::parser parser;
  dom::element document;
  if (const auto error = parser.parse(text).get(document)) {
    // Refused as malformed by a strict validator: the reader takes it only for the DOM's limits.
    check(!state || isDomLimit(error));
  } else if (depthOf(document) > vessamoor::json::Context::kMaxDepth) {
    check(!state);
  } else {
    check(state == stateOf(document));
  }

  if (!state) return;
  const auto written = vessamoor::encodeEnumerationState(*state);
  check(written.has_value());
  check(vessamoor::decodeEnumerationState(*written) == state);
}

// `text` in Normalization Form C, or as it is when it is not UTF-8.
std::string normalized(std::string_view text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// The identifiers in anchor order: a stable sort by normalized form.
std::vector<std::string> inAnchorOrder(const std::vector<std::string>& identifiers) {
  std::vector<std::string> forms;
  for (const auto& identifier : identifiers) forms.push_back(normalized(identifier));
  std::vector<std::size_t> order(identifiers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares its chars as unsigned: the order of code points for UTF-8.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return forms[a] < forms[b]; });
  std::vector<std::string> sorted;
  for (const std::size_t position : order) sorted.push_back(identifiers[position]);
  return sorted;
}

// The digested text by its definition: the sorted identifiers joined with line feeds, or, when
// one holds a line feed, 0xFF and each one as its length (eight bytes, big-endian) and bytes.
std::string referenceText(const std::vector<std::string>& sorted) {
  const bool lineFeed = std::any_of(sorted.begin(), sorted.end(), [](const std::string& id) {
    return id.find('\n') != std::string::npos;
  });
  std::string text;
  if (lineFeed) text += '\xff';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (lineFeed) {
      for (int shift = 56; shift >= 0; shift -= 8) {
        text += static_cast<char>((std::uint64_t{sorted[i].size()} >> shift) & 0xff);
      }
    } else if (i > 0) {
      text += '\n';
    }
    text += sorted[i];
  }
  return text;
}

// The identifiers that a digested text was made of, read back as the two forms say; none when
// it is no text of either form.
std::optional<std::vector<std::string>> identifiersOfText(std::string_view text) {
  std::vector<std::string> identifiers;
  if (text.empty() || text.front() != '\xff') {
    // Of no identifiers or of one empty identifier: the same text, read as the former.
    for (std::size_t start = 0; !text.empty() && start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      identifiers.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return identifiers;
  }
  for (std::size_t at = 1; at < text.size();) {
    if (text.size() - at < 8) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(text[at++]);
    if (text.size() - at < length) return std::nullopt;
    identifiers.emplace_back(text.substr(at, length));
    at += length;
  }
  return identifiers;
}

void writeAsState(std::string_view bytes) {
  constexpr char kSeparator = '\xff';  // never part of UTF-8
  const std::size_t anchorEnd = std::min(bytes.find(kSeparator), bytes.size());
  const std::string_view anchor = bytes.substr(0, anchorEnd);
  EnumerationState state{{anchor.begin(), anchor.end()}, {}};
  bool allUtf8 = true;
  for (std::size_t start = anchorEnd; start < bytes.size();) {
    const std::size_t end = std::min(bytes.find(kSeparator, start + 1), bytes.size());
    const std::string_view identifier = bytes.substr(start + 1, end - start - 1);
    allUtf8 = allUtf8 && simdjson::validate_utf8(identifier.data(), identifier.size());
    state.identifiers.emplace_back(identifier);
    start = end;
  }

  // The anchor digests the reference text, and that text tells its list apart from every other:
  // it reads back as the list it was made of (save for one empty identifier, which reads back
  // as none).
  const auto sorted = inAnchorOrder(state.identifiers);
  const std::string digested = referenceText(sorted);
  const auto digest = platform::sha256(digested);
  check(vessamoor::syncAnchorData(state.identifiers) ==
        platform::fileprovider::SyncAnchor(digest.begin(), digest.end()));
  const auto readBack = identifiersOfText(digested);
  check(readBack == sorted || (sorted == std::vector<std::string>{""} && readBack->empty()));

  const auto text = vessamoor::encodeEnumerationState(state);
  check(text.has_value() == allUtf8);
  if (!text) return;
  // Compact: no white space between tokens.
  std::string minified(text->size() + simdjson::SIMDJSON_PADDING, '\0');
  std::size_t minifiedSize = 0;
  check(!simdjson::minify(text->data(), text->size(), minified.data(), minifiedSize));
  check(std::string_view(minified.data(), minifiedSize) == *text);
  dom::parser parser;
  dom::element document;
  check(!parser.parse(*text).get(document));
  check(stateOf(document) == state);
  check(vessamoor::decodeEnumerationState(*text) == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  readAsStateFile(bytes);
  writeAsState(bytes);
  return 0;
}
