#include "macos/VessamoorProvider/FileProviderItem.h"

#include <memory>
#include <utility>

#include "platform/digest/Digest.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

namespace {

// The host app's name for the root container.
constexpr const char* kProtocolRootIdentifier = "root";
constexpr const char* kRootContainerFilename = "Vessamoor";
constexpr const char* kRootContainerVersion = "root-container-v1";

// What an item of the host app shows the system, worked out from its record: shared by
// FileProviderItem, which owns its record, and the items of a listing, which share theirs.
namespace presented {

fp::ItemIdentifier parentItemIdentifier(const RemoteItem& record) {
  if (record.parentIdentifier == kProtocolRootIdentifier) return fp::kRootContainerItemIdentifier;
  return record.parentIdentifier;
}

std::optional<platform::ContentType> contentType(const RemoteItem& record) {
  if (record.isFolder) return platform::ContentType::folder();
  auto data = platform::ContentType::data();
  auto type =
      platform::ContentType::forFilenameExtension(platform::pathExtension(record.filename), data);
  return type ? *type : data;
}

std::optional<std::int64_t> documentSize(const RemoteItem& record) {
  if (record.isFolder) return std::nullopt;
  return record.size;
}

fp::ItemCapabilities capabilities(const RemoteItem& record) {
  namespace cap = fp::capabilities;
  const auto& p = record.permissions;
  fp::ItemCapabilities bits = cap::kAllowsReading;
  if (p.canAddChildren || p.canWriteContents) bits |= cap::kAllowsWriting;
  if (p.canMove) bits |= cap::kAllowsReparenting;
  if (p.canRename) bits |= cap::kAllowsRenaming;
  if (p.canDelete) bits |= cap::kAllowsDeleting;
  return bits;
}

fp::ItemVersion itemVersion(const RemoteItem& record) {
  const auto& p = record.permissions;
  auto flag = [](bool value) { return value ? '1' : '0'; };
  // The parent as the host app sent it ("root", not the platform's identifier); a "|" inside a
  // name is not escaped.
  std::string metadata = record.filename;
  metadata += '|';
  metadata += record.parentIdentifier;
  metadata += '|';
  metadata += flag(p.canAddChildren);
  metadata += flag(p.canRename);
  metadata += flag(p.canMove);
  metadata += flag(p.canDelete);
  metadata += flag(p.canWriteContents);
  auto digest = platform::sha256(metadata);
  return fp::ItemVersion{fp::bytesOf(record.contentVersion),
                         fp::Bytes(digest.begin(), digest.end())};
}

}  // namespace presented

// One record of a listing, which the listing's block owns.
class ListedItem final : public fp::Item {
 public:
  explicit ListedItem(const RemoteItem& record) : record_(&record) {}

  fp::ItemIdentifier itemIdentifier() const override { return record_->identifier; }
  fp::ItemIdentifier parentItemIdentifier() const override {
    return presented::parentItemIdentifier(*record_);
  }
  std::string filename() const override { return record_->filename; }
  std::optional<platform::ContentType> contentType() const override {
    return presented::contentType(*record_);
  }
  std::optional<std::int64_t> documentSize() const override {
    return presented::documentSize(*record_);
  }
  std::optional<fp::Date> contentModificationDate() const override { return record_->modifiedAt; }
  std::optional<fp::ItemCapabilities> capabilities() const override {
    return presented::capabilities(*record_);
  }
  std::optional<fp::ContentPolicy> contentPolicy() const override {
    return fp::ContentPolicy::downloadLazilyAndEvictOnRemoteUpdate;
  }
  std::optional<fp::ItemVersion> itemVersion() const override {
    return presented::itemVersion(*record_);
  }

 private:
  const RemoteItem* record_;
};

// A listing's records and their items. Neither vector changes once made, so the pointers hold.
struct Listing {
  std::vector<RemoteItem> records;
  std::vector<ListedItem> items;
};

}  // namespace

fp::ItemIdentifier FileProviderItem::itemIdentifier() const {
  return remoteItem_.identifier;
}

fp::ItemIdentifier FileProviderItem::parentItemIdentifier() const {
  return presented::parentItemIdentifier(remoteItem_);
}

std::string FileProviderItem::filename() const {
  return remoteItem_.filename;
}

std::optional<platform::ContentType> FileProviderItem::contentType() const {
  return presented::contentType(remoteItem_);
}

std::optional<std::int64_t> FileProviderItem::documentSize() const {
  return presented::documentSize(remoteItem_);
}

std::optional<fp::Date> FileProviderItem::contentModificationDate() const {
  return remoteItem_.modifiedAt;
}

std::optional<fp::ItemCapabilities> FileProviderItem::capabilities() const {
  return presented::capabilities(remoteItem_);
}

std::optional<fp::ContentPolicy> FileProviderItem::contentPolicy() const {
  return fp::ContentPolicy::downloadLazilyAndEvictOnRemoteUpdate;
}

std::optional<fp::ItemVersion> FileProviderItem::itemVersion() const {
  return presented::itemVersion(remoteItem_);
}

fp::Items makeFileProviderItems(std::vector<RemoteItem> records) {
  auto listing = std::make_shared<Listing>();
  listing->records = std::move(records);
  listing->items.reserve(listing->records.size());
  for (const RemoteItem& record : listing->records) listing->items.emplace_back(record);
  fp::Items items;
  items.reserve(listing->items.size());
  // Each shares the ownership of the whole block and points at its own item in it.
  for (const ListedItem& item : listing->items) items.emplace_back(listing, &item);
  return items;
}

fp::ItemIdentifier RootContainerItem::itemIdentifier() const {
  return fp::kRootContainerItemIdentifier;
}

fp::ItemIdentifier RootContainerItem::parentItemIdentifier() const {
  return fp::kRootContainerItemIdentifier;
}

std::string RootContainerItem::filename() const {
  return kRootContainerFilename;
}

std::optional<platform::ContentType> RootContainerItem::contentType() const {
  return platform::ContentType::folder();
}

std::optional<fp::ItemCapabilities> RootContainerItem::capabilities() const {
  return fp::capabilities::kAllowsReading;
}

std::optional<fp::ItemVersion> RootContainerItem::itemVersion() const {
  return fp::ItemVersion{fp::bytesOf(kRootContainerVersion), fp::bytesOf(kRootContainerVersion)};
}

}  // namespace vessamoor
