#pragma once

// The items the extension hands the system: one per file or folder of the host app, and the
// domain's root folder.

#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/fileprovider/Enumerator.h"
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
class FileProviderItem final : public platform::fileprovider::Item {
 public:
  explicit FileProviderItem(RemoteItem remoteItem) : remoteItem_(std::move(remoteItem)) {}

  platform::fileprovider::ItemIdentifier itemIdentifier() const override;
  platform::fileprovider::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<platform::ContentType> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<platform::fileprovider::Date> contentModificationDate() const override;
  std::optional<platform::fileprovider::ItemCapabilities> capabilities() const override;
  std::optional<platform::fileprovider::ContentPolicy> contentPolicy() const override;
  std::optional<platform::fileprovider::ItemVersion> itemVersion() const override;

 private:
  const RemoteItem remoteItem_;
};

// Every record of a listing as a FileProviderItem would present it, in the listing's order,
// without copying a record: the items share one block that holds the records, which goes with
// the last of them (so one item kept on keeps the whole listing). A listing of a million items
// then costs two pointers per item rather than a copy of each record.
[[nodiscard]] platform::fileprovider::Items makeFileProviderItems(std::vector<RemoteItem> records);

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
