/*
 * Presents host-app records and the domain root as platform items. Each FileProviderItem getter
 * reads the shared, unchanging RemoteItem afresh and translates only where the host's conventions
 * differ. The host's root parent becomes the platform root identifier, content types come from the
 * folder flag or the filename extension, and permissions become capability bits. The item version
 * pairs the host's content version with a digest of the metadata that a rename, a move or a
 * permission change alters. RootContainerItem answers from constants alone.
 */
#include "macos/VessamoorProvider/FileProviderItem.h"

#include <cassert>
#include <memory>
#include <utility>

#include "macos/VessamoorProvider/internal/HostIdentifier.h"
#include "platform/digest/Digest.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

namespace {

constexpr const char* kRootContainerFilename = "Vessamoor";
constexpr const char* kRootContainerVersion = "root-container-v1";

}  // namespace

// The record is wrapped in a shared pointer that only this item holds, so both constructors store
// the same kind of member.
FileProviderItem::FileProviderItem(RemoteItem remoteItem)
    : remoteItem_(std::make_shared<const RemoteItem>(std::move(remoteItem))) {}

FileProviderItem::FileProviderItem(std::shared_ptr<const RemoteItem> remoteItem)
    : remoteItem_(std::move(remoteItem)) {
  // Every getter dereferences the record without a check, so a null record is caught here in debug
  // builds.
  assert(remoteItem_ != nullptr);
}

fp::ItemIdentifier FileProviderItem::itemIdentifier() const {
  return remoteItem_->identifier;
}

fp::ItemIdentifier FileProviderItem::parentItemIdentifier() const {
  // Only an exact match is mapped: a child of "root" reports the platform root as its parent, and
  // a child of any other folder reports its host identifier.
  if (remoteItem_->parentIdentifier == kHostRootIdentifier) {
    return fp::kRootContainerItemIdentifier;
  }
  return remoteItem_->parentIdentifier;
}

std::string FileProviderItem::filename() const {
  return remoteItem_->filename;
}

std::optional<platform::ContentType> FileProviderItem::contentType() const {
  if (remoteItem_->isFolder) return platform::ContentType::folder();
  auto data = platform::ContentType::data();
  // The extension's type is kept only if it conforms to the generic data type. A name with no
  // extension, or with an unknown one, yields plain data.
  auto type = platform::ContentType::forFilenameExtension(
      platform::pathExtension(remoteItem_->filename), data);
  return type ? *type : data;
}

std::optional<std::int64_t> FileProviderItem::documentSize() const {
  // A folder reports no size even when its record carries one.
  if (remoteItem_->isFolder) return std::nullopt;
  return remoteItem_->size;
}

std::optional<platform::Date> FileProviderItem::contentModificationDate() const {
  return remoteItem_->modifiedAt;
}

std::optional<fp::ItemCapabilities> FileProviderItem::capabilities() const {
  namespace cap = fp::capabilities;
  const auto& p = remoteItem_->permissions;
  // Reading is granted to every item; the other bits are OR-ed in from the permission flags.
  fp::ItemCapabilities bits = cap::kAllowsReading;
  // Writing covers both adding children to a folder and replacing a file's contents, so either
  // flag grants it.
  if (p.canAddChildren || p.canWriteContents) bits |= cap::kAllowsWriting;
  if (p.canMove) bits |= cap::kAllowsReparenting;
  if (p.canRename) bits |= cap::kAllowsRenaming;
  if (p.canDelete) bits |= cap::kAllowsDeleting;
  return bits;
}

std::optional<fp::ContentPolicy> FileProviderItem::contentPolicy() const {
  return fp::ContentPolicy::downloadLazilyAndEvictOnRemoteUpdate;
}

std::optional<fp::ItemVersion> FileProviderItem::itemVersion() const {
  const auto& p = remoteItem_->permissions;
  auto flag = [](bool value) { return value ? '1' : '0'; };
  // The parent as the host app sent it ("root", not the platform's identifier); a "|" inside a
  // name is not escaped.
  std::string metadata = remoteItem_->filename;
  metadata += '|';
  metadata += remoteItem_->parentIdentifier;
  metadata += '|';
  // The five flags follow in a fixed order as '1' or '0'; for example, every permission but delete
  // gives "11101".
  metadata += flag(p.canAddChildren);
  metadata += flag(p.canRename);
  metadata += flag(p.canMove);
  metadata += flag(p.canDelete);
  metadata += flag(p.canWriteContents);
  // Hashing keeps the metadata version a fixed 32 bytes whatever the filename's length, and a
  // change to the name, the parent or any flag changes it.
  auto digest = platform::sha256(metadata);
  // The content version and the metadata digest are kept apart, so a rename changes only the
  // second half.
  return fp::ItemVersion{fp::bytesOf(remoteItem_->contentVersion),
                         fp::Bytes(digest.begin(), digest.end())};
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
  // Reading only: the root cannot be written to, renamed, moved or deleted.
  return fp::capabilities::kAllowsReading;
}

std::optional<fp::ItemVersion> RootContainerItem::itemVersion() const {
  // Both halves are the same constant, so the root's version never changes.
  return fp::ItemVersion{fp::bytesOf(kRootContainerVersion), fp::bytesOf(kRootContainerVersion)};
}

}  // namespace vessamoor
