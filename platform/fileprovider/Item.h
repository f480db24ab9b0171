#pragma once

// What the system knows of one file or folder of a domain: the item interface that an extension
// implements, and the small value types of its properties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/contenttype/ContentType.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "platform/time/Date.h"

namespace platform::fileprovider {

// Opaque bytes: versions, sync anchors and page markers.
using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, without a terminator.
inline Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Two opaque versions of an item: one that changes with its contents, one with its metadata
// (name, parent, permissions). The system compares them byte for byte.
struct ItemVersion {
  Bytes contentVersion;
  Bytes metadataVersion;

  bool operator==(const ItemVersion&) const = default;
};

// What the system may do with an item: a bit set of the platform's values.
using ItemCapabilities = std::uint64_t;
namespace capabilities {
// Reading a file; for a folder, enumerating its contents.
inline constexpr ItemCapabilities kAllowsReading = 1;
// Writing a file; for a folder, adding items to it.
inline constexpr ItemCapabilities kAllowsWriting = 2;
inline constexpr ItemCapabilities kAllowsReparenting = 4;
inline constexpr ItemCapabilities kAllowsRenaming = 8;
inline constexpr ItemCapabilities kAllowsTrashing = 16;
inline constexpr ItemCapabilities kAllowsDeleting = 32;
}  // namespace capabilities

// When the system downloads an item's contents and when it evicts them.
enum class ContentPolicy : std::int64_t {
  inherited = 0,
  downloadLazily = 1,
  // Downloaded lazily; evicted when the item changes remotely.
  downloadLazilyAndEvictOnRemoteUpdate = 2,
  downloadEagerlyAndKeepDownloaded = 3,
};

// Which properties of an item a creation or modification concerns: a bit set.
using ItemFields = std::uint64_t;
namespace fields {
inline constexpr ItemFields kContents = 1;
inline constexpr ItemFields kFilename = 2;
inline constexpr ItemFields kParentItemIdentifier = 4;
}  // namespace fields

// Options of the item calls: bit sets. Only the recursive deletion has a meaning here.
using CreateItemOptions = std::uint64_t;
using ModifyItemOptions = std::uint64_t;
using DeleteItemOptions = std::uint64_t;
inline constexpr DeleteItemOptions kDeleteItemRecursive = 1;

// One file or folder as the system sees it. Identifier, parent and name are required; every
// other property is optional, and an item that leaves one out lets the system apply its default.
//
// Items are immutable once made and are shared by reference (std::shared_ptr<const Item>):
// every getter may be called on any thread, any number of times, and must give the same value.
class Item {
 public:
  virtual ~Item() = default;

  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;

  virtual std::optional<ContentType> contentType() const { return std::nullopt; }
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
  virtual std::optional<ContentPolicy> contentPolicy() const { return std::nullopt; }
  virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
};

// An item that is nothing but its values: what the system hands an extension as a template of
// a new item or as an item to modify. Unset optional members are properties it does not have.
struct ItemRecord final : Item {
  ItemIdentifier identifier;
  ItemIdentifier parentIdentifier;
  std::string name;
  std::optional<ContentType> type;
  std::optional<std::int64_t> size;
  std::optional<Date> modificationDate;
  std::optional<ItemCapabilities> capabilityBits;
  std::optional<ContentPolicy> policy;
  std::optional<ItemVersion> version;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parentIdentifier; }
  std::string filename() const override { return name; }
  std::optional<ContentType> contentType() const override { return type; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> contentModificationDate() const override { return modificationDate; }
  std::optional<ItemCapabilities> capabilities() const override { return capabilityBits; }
  std::optional<ContentPolicy> contentPolicy() const override { return policy; }
  std::optional<ItemVersion> itemVersion() const override { return version; }
};

}  // namespace platform::fileprovider
