#include "macos/VessamoorProvider/internal/EnumerationState.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/IdentifierOrder.h"
#include "platform/atomicfile/AtomicFile.h"
#include "platform/digest/Digest.h"
#include "platform/error/CocoaError.h"
#include "platform/json/JsonWriter.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;

constexpr std::string_view kStateFolder = "EnumerationState";
constexpr const char* kNoContainerText =
    "the App Group container is not available, the enumeration state was not kept";
constexpr std::string_view kWriteFailedText = "writing the enumeration state failed: ";

// Starts the digested text of a list that holds a line feed: UTF-8 never holds this byte, so
// the joined text of no list of UTF-8 identifiers starts with it.
constexpr std::string_view kLengthPrefixedMark = "\xff";

bool holdsLineFeed(std::span<const std::string_view> identifiers) {
  return std::ranges::any_of(identifiers, [](std::string_view identifier) {
    return identifier.find('\n') != std::string_view::npos;
  });
}

// `length` in eight bytes, most significant first.
std::array<char, 8> bigEndian(std::uint64_t length) {
  std::array<char, 8> bytes{};
  for (std::size_t i = bytes.size(); i-- > 0; length >>= 8) {
    bytes[i] = static_cast<char>(length & 0xff);
  }
  return bytes;
}

// The anchor of identifiers given as views (see syncAnchorData).
fp::SyncAnchor anchorOf(std::span<const std::string_view> identifiers) {
  platform::Sha256Hasher hasher;
  if (holdsLineFeed(identifiers)) {
    // Joined with line feeds, such a list could not be told from others: {"a\nb"} from {a, b}.
    hasher.update(kLengthPrefixedMark);
    for (const std::size_t position : identifierOrder(identifiers)) {
      const std::array<char, 8> length = bigEndian(identifiers[position].size());
      hasher.update(std::string_view(length.data(), length.size()));
      hasher.update(identifiers[position]);
    }
  } else {
    bool first = true;
    for (const std::size_t position : identifierOrder(identifiers)) {
      if (!first) hasher.update("\n");
      first = false;
      hasher.update(identifiers[position]);
    }
  }
  const platform::Sha256Digest digest = hasher.finish();
  return fp::SyncAnchor(digest.begin(), digest.end());
}

std::optional<std::string> encodeState(const fp::SyncAnchor& anchor,
                                       std::span<const std::string_view> identifiers) {
  platform::JsonWriter writer;
  writer.beginObject();
  writer.key("anchor").string(platform::base64Encode(anchor));
  writer.key("identifiers").beginArray();
  for (const std::string_view identifier : identifiers) writer.string(identifier);
  writer.endArray();
  writer.endObject();
  return writer.take();
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// Creates the folder and replaces the file; the first failure.
std::optional<platform::Error> writeState(const std::filesystem::path& file,
                                          const std::variant<std::string, platform::Error>& text) {
  if (auto failure = makeFolders(file.parent_path())) return failure;
  if (const auto* error = std::get_if<platform::Error>(&text)) return *error;
  // Not flushed to disk: a file that a crash leaves old, empty or torn reads as no state or as
  // an older one, and the system then enumerates afresh; waiting for the disk would cost more
  // than the whole change set of a big container.
  return platform::replaceFileAtomically(file, std::get<std::string>(text),
                                         platform::FlushToDisk::no);
}

}  // namespace

std::string hexadecimalDigest(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const platform::Sha256Digest digest = platform::sha256(text);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

fp::SyncAnchor syncAnchorData(const std::vector<std::string>& identifiers) {
  return anchorOf(viewsOf(identifiers));
}

std::optional<std::filesystem::path> enumerationStateURL(const fp::ItemIdentifier& container) {
  auto groupContainer = appGroupContainer();
  if (!groupContainer) return std::nullopt;
  return *groupContainer / kStateFolder / (hexadecimalDigest(container) + ".json");
}

std::optional<std::string> encodeEnumerationState(const EnumerationState& state) {
  return encodeState(state.anchor, viewsOf(state.identifiers));
}

EncodedEnumerationState encodeEnumeration(const std::vector<RemoteItem>& items) {
  std::vector<std::string_view> identifiers;
  identifiers.reserve(items.size());
  for (const RemoteItem& item : items) identifiers.push_back(item.identifier);
  EncodedEnumerationState state{anchorOf(identifiers), std::string()};
  if (auto text = encodeState(state.anchor, identifiers)) {
    state.text = std::move(*text);
  } else {
    state.text = platform::invalidUtf8Error(
        platform::dataNotWritableText("an identifier is not valid UTF-8"));
  }
  return state;
}

fp::SyncAnchor storeEnumeration(EncodedEnumerationState state, const fp::ItemIdentifier& container,
                                const Reporter& report) {
  const auto file = enumerationStateURL(container);
  if (!file) {
    extensionLogger().error(kNoContainerText);
    report(kNoContainerText);
    return std::move(state.anchor);
  }
  if (const auto failure = writeState(*file, state.text)) {
    extensionLogger().error(std::string(kWriteFailedText) + failure->localizedDescription());
    report(std::string(kWriteFailedText) + errorCode(*failure));
  }
  return std::move(state.anchor);
}

}  // namespace vessamoor
