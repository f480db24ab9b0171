#include "macos/VessamoorProvider/EnumerationState.h"

#include <utf8proc.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The texts by which identifiers are ordered, one per identifier in the caller's order: the
// identifier itself, or its normalized form in `arena`. Each identifier is normalized once, and
// only when it holds a non-ASCII byte: ASCII text is already in Normalization Form C.
std::vector<std::string_view> sortTexts(std::span<const std::string_view> identifiers,
                                        std::string& arena) {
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
  std::vector<std::string_view> texts(identifiers.begin(), identifiers.end());
  for (const Normalized& n : normalized) {
    texts[n.index] = std::string_view(arena).substr(n.offset, n.length);
  }
  return texts;
}

// One text's place in the order while it is sorted: 8 of its bytes from the depth that the
// texts of its run share, read as a big-endian number (missing bytes as 0), and how many bytes
// it has from there (9 for more than 8).
struct ChunkKey {
  std::uint64_t chunk;
  std::uint32_t index;
  std::uint32_t left;

  bool sameChunk(const ChunkKey& other) const { return chunk == other.chunk && left == other.left; }
  // Bytewise order of the texts as far as the chunk shows it; equal ones by place in the list.
  bool operator<(const ChunkKey& other) const {
    if (chunk != other.chunk) return chunk < other.chunk;
    if (left != other.left) return left < other.left;  // a proper prefix first
    return index < other.index;
  }
};

ChunkKey chunkKeyOf(std::string_view text, std::size_t depth, std::uint32_t index) {
  unsigned char bytes[8] = {};
  const std::size_t left = text.size() - depth;
  std::memcpy(bytes, text.data() + depth, std::min<std::size_t>(left, 8));
  std::uint64_t chunk = 0;
  for (const unsigned char byte : bytes) chunk = chunk << 8 | byte;
  return {chunk, index, static_cast<std::uint32_t>(std::min<std::size_t>(left, 9))};
}

// How many leading bytes all of `texts` share: no round of the sort needs to look at them.
std::size_t commonPrefixLength(const std::vector<std::string_view>& texts) {
  if (texts.empty()) return 0;
  std::size_t length = texts.front().size();
  for (const std::string_view text : texts) {
    const auto shared = std::mismatch(texts.front().begin(), texts.front().begin() + length,
                                      text.begin(), text.end());
    length = static_cast<std::size_t>(shared.first - texts.front().begin());
  }
  return length;
}

// The positions of `texts` in ascending bytewise order; equal texts keep their order (a stable
// sort). Texts are ordered 8 bytes at a time: each round sorts small keys that hold the next 8
// bytes of every text, so a comparison never follows a pointer into a text, and only the runs
// that still agree go on to the next 8 bytes. Identifiers that share long prefixes (paths)
// would cost a comparison sort a walk over that prefix at every one of its n log n comparisons.
std::vector<std::uint32_t> sortedOrder(const std::vector<std::string_view>& texts) {
  assert(texts.size() < UINT32_MAX);
  std::vector<ChunkKey> keys(texts.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i].index = i;
  struct Run {
    std::size_t begin, end, depth;
  };
  std::vector<Run> runs;
  if (keys.size() > 1) runs.push_back({0, keys.size(), commonPrefixLength(texts)});
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(run.begin);
    const auto last = keys.begin() + static_cast<std::ptrdiff_t>(run.end);
    for (auto key = first; key != last; ++key) {
      *key = chunkKeyOf(texts[key->index], run.depth, key->index);
    }
    // A run stays in list order until sorted, so one that agrees throughout needs no sort.
    if (!std::all_of(first, last, [&](const ChunkKey& key) { return key.sameChunk(*first); })) {
      std::sort(first, last);
    }
    for (auto begin = first; begin != last;) {
      auto end =
          std::find_if(begin, last, [&](const ChunkKey& key) { return !key.sameChunk(*begin); });
      // Texts that end in this chunk and agree are equal, and already in list order.
      if (end - begin > 1 && begin->left > 8) {
        runs.push_back({static_cast<std::size_t>(begin - keys.begin()),
                        static_cast<std::size_t>(end - keys.begin()), run.depth + 8});
      }
      begin = end;
    }
  }
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

// The anchor of identifiers given as views (see syncAnchorData).
fp::SyncAnchor anchorOf(std::span<const std::string_view> identifiers) {
  std::string arena;
  const std::vector<std::uint32_t> order = sortedOrder(sortTexts(identifiers, arena));
  // The joined text goes to the digest in pieces of a bounded buffer, never whole: for a big
  // container it would be one more copy of every identifier.
  constexpr std::size_t kPieceBytes = 64 * 1024;
  platform::Sha256Hasher hasher;
  std::string piece;
  piece.reserve(kPieceBytes);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) piece.push_back('\n');
    const std::string_view identifier = identifiers[order[i]];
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
