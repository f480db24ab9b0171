#include "macos/VessamoorProvider/EnumerationState.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>

#include "macos/VessamoorProvider/AppGroup.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/atomicfile/AtomicFile.h"
#include "platform/digest/Digest.h"
#include "platform/json/JsonWriter.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;

constexpr std::string_view kStateFolder = "EnumerationState";
constexpr const char* kNoContainerText =
    "the App Group container is not available, the enumeration state was not kept";
constexpr std::string_view kWriteFailedText = "writing the enumeration state failed: ";

bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The sort key of one identifier: where its normalized text lies (in the identifier itself, or
// in the arena of normalized texts), and its place in the caller's list.
struct SortKey {
  std::string_view text;
  std::size_t index;
};

// The keys of all identifiers. Each identifier is normalized once, and only when it holds a
// non-ASCII byte: ASCII text is already in Normalization Form C.
std::vector<SortKey> sortKeys(std::span<const std::string_view> identifiers, std::string& arena) {
  struct Normalized {
    std::size_t index, offset, length;
  };
  std::vector<Normalized> normalized;
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    const std::string_view identifier = identifiers[i];
    if (isAscii(identifier)) continue;
    utf8proc_uint8_t* mapped = nullptr;
    // The length is given, so an identifier may hold a NUL character.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(identifier.data()),
                     static_cast<utf8proc_ssize_t>(identifier.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    // Text that is not UTF-8 has no normal form; it is ordered by its own bytes.
    if (length < 0) continue;
    normalized.push_back({i, arena.size(), static_cast<std::size_t>(length)});
    arena.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  }
  // Views into the arena only once it no longer grows.
  std::vector<SortKey> keys;
  keys.reserve(identifiers.size());
  for (std::size_t i = 0; i < identifiers.size(); ++i) keys.push_back({identifiers[i], i});
  for (const Normalized& n : normalized) {
    keys[n.index].text = std::string_view(arena).substr(n.offset, n.length);
  }
  return keys;
}

// The anchor of identifiers given as views (see syncAnchorData).
fp::SyncAnchor anchorOf(std::span<const std::string_view> identifiers) {
  std::string arena;
  std::vector<SortKey> keys = sortKeys(identifiers, arena);
  // Equal keys fall back to the caller's order: the same order a stable sort gives.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    const int order = a.text.compare(b.text);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  // The joined text goes to the digest in pieces of a bounded buffer, never whole: for a big
  // container it would be one more copy of every identifier.
  constexpr std::size_t kPieceBytes = 64 * 1024;
  platform::Sha256Hasher hasher;
  std::string piece;
  piece.reserve(kPieceBytes);
  for (const SortKey& key : keys) {
    if (&key != keys.data()) piece.push_back('\n');
    const std::string_view identifier = identifiers[key.index];
    if (piece.size() + identifier.size() > kPieceBytes) {
      hasher.update(piece);
      piece.clear();
      if (identifier.size() > kPieceBytes) {
        hasher.update(identifier);
        continue;
      }
    }
    piece.append(identifier);
  }
  hasher.update(piece);
  const platform::Sha256Digest digest = hasher.finish();
  return fp::SyncAnchor(digest.begin(), digest.end());
}

std::optional<std::string> encodeState(const fp::SyncAnchor& anchor,
                                       std::span<const std::string_view> identifiers) {
  platform::JsonWriter writer;
  // Room for the whole text at once: quotes and a comma around each identifier, and a little
  // for escapes (a solidus is written escaped).
  std::size_t bytes = 128;
  for (const std::string_view identifier : identifiers) {
    bytes += identifier.size() + identifier.size() / 8 + 3;
  }
  writer.reserve(bytes);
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
  return platform::replaceFileAtomically(file, std::get<std::string>(text));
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
    // The platform encoder's "invalid value" code for a value it cannot write.
    state.text = platform::Error(platform::kCocoaErrorDomain, 4866,
                                 "The data couldn\u2019t be written because it isn\u2019t in the "
                                 "correct format: an identifier is not valid UTF-8.");
  }
  return state;
}

fp::SyncAnchor storeEnumeration(EncodedEnumerationState state, const fp::ItemIdentifier& container,
                                const EnumerationStateReport& report) {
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

fp::SyncAnchor rememberEnumeration(const std::vector<RemoteItem>& items,
                                   const fp::ItemIdentifier& container,
                                   const EnumerationStateReport& report) {
  return storeEnumeration(encodeEnumeration(items), container, report);
}

}  // namespace vessamoor
