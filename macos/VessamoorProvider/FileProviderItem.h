#pragma once

// The items the extension hands the system: one per file or folder of the host app, and the
// domain's root folder.

#include <memory>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/fileprovider/Item.h"

namespace vessamoor {

// One file or folder as the host app describes it, presented to the system. Every property is
// worked out from the record each time it is read (nothing is cached); the record never changes,
// so any thread may read any property at any time.
//
// - parentItemIdentifier: the root container's identifier when the record's parent is exactly
//   "root", otherwise the record's parent unchanged; itemIdentifier is never mapped.
// - contentType: the folder type for a folder; for a file, the type of its name's extension that
//   conforms to the generic data type, else the generic data type.
// - documentSize: none for a folder, else the record's size as it stands.
// - capabilities: reading always; writing for canAddChildren or canWriteContents; reparenting,
//   renaming and deleting for canMove, canRename and canDelete; never trashing.
// - contentPolicy: downloaded lazily and evicted on a remote update, for every item.
// - itemVersion: the content version's UTF-8 bytes, and the SHA-256 digest of
//   "<filename>|<parent as the host sent it>|<the five permission flags as 1 and 0>".
//
// The record is shared and never changed: an item of a listing presents its record where the
// listing keeps it (ListingItems.h), any other item keeps a record of its own.
class FileProviderItem final : public platform::fileprovider::Item {
 public:
  // Keeps `remoteItem` as its own record.
  explicit FileProviderItem(RemoteItem remoteItem);
  // Presents a record that others share, and keeps it alive. `remoteItem` must not be null.
  explicit FileProviderItem(std::shared_ptr<const RemoteItem> remoteItem);

  platform::fileprovider::ItemIdentifier itemIdentifier() const override;
  platform::fileprovider::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<platform::ContentType> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<platform::Date> contentModificationDate() const override;
  std::optional<platform::fileprovider::ItemCapabilities> capabilities() const override;
  std::optional<platform::fileprovider::ContentPolicy> contentPolicy() const override;
  std::optional<platform::fileprovider::ItemVersion> itemVersion() const override;

 private:
  std::shared_ptr<const RemoteItem> remoteItem_;
};

// The domain's root folder, answered without asking the host app: its own parent, named
// "Vessamoor", a folder that may only be read, with both versions the bytes of
// "root-container-v1". It has no size, date or content policy.
class RootContainerItem final : public platform::fileprovider::Item {
 public:
  platform::fileprovider::ItemIdentifier itemIdentifier() const override;
  platform::fileprovider::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<platform::ContentType> contentType() const override;
  std::optional<platform::fileprovider::ItemCapabilities> capabilities() const override;
  std::optional<platform::fileprovider::ItemVersion> itemVersion() const override;
};

}  // namespace vessamoor
