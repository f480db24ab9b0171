#pragma once

// Lists one container of the domain for the system, through the host app.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "macos/VessamoorProvider/internal/ListingItems.h"
#include "platform/fileprovider/Enumerator.h"

namespace vessamoor {

// The enumerator of one container. It holds no items and no change log: every answer is a new
// "listItems" request of the whole container, answered in one batch, and change sets and sync
// anchors come from the container's stored enumeration state (EnumerationState.h).
//
// - enumerateItems: the listing, then the end with no next page; no state is written. The page
//   asked for is ignored.
// - enumerateChanges: accepted only when the given anchor equals the stored one (else the error
//   syncAnchorExpired, nothing listed); then the stored identifiers missing from the new listing
//   are reported deleted (each once, only when there are any), every listed item is reported
//   updated, the listing is stored, and the changes end at its anchor with nothing more coming.
// - currentSyncAnchor: lists, stores the listing and hands out its anchor; none when the listing
//   fails.
// - The trash is never listed for items or changes: its items end empty at once and its changes
//   end at once at the anchor given. Its current anchor is listed like any folder's.
// - A listing whose answer cannot be worked out (running out of memory, or any other exception
//   of the standard library while its items, deletions or state are made) stores nothing: the
//   items or the change set end with cannotSynchronize alone, nothing reported before it, and
//   the anchor handler gets none. Logged at error level and reported as "enumerateItems for
//   <container> failed: <what>", "enumerateChanges for <container> failed: <what>" or
//   "currentSyncAnchor failed: <what>".
// - The working set is listed with the working set flag; the root container as "root". Only
//   enumerateItems of a container other than the working set may start the host app, and only
//   when `mayLaunchHostApp` is true.
//
// Threading: the system may call any operation on any thread, several at once, also on several
// enumerators of one container; nothing is locked, since the fields never change. The trash's
// answers, an expired anchor and the read of the stored state happen on the calling thread
// before the call returns. Every answer that follows a listing runs on the client's connection
// queue (or, for a request the client cannot encode, on the calling thread before the call
// returns), and so do the state writes, one after another. Each operation ends its observer's
// sequence, or calls its handler, exactly once, in one of the sequences Enumerator.h allows.
//
// Lifetime: a listing under way holds the observer or handler, not the enumerator, so the
// enumerator may be invalidated or destroyed meanwhile and the answer still comes.
class FileProviderEnumerator final : public platform::fileprovider::Enumerator {
 public:
  // Works out the state of a listing to store: encodeEnumeration, unless a test hands its own.
  using StateEncoder = std::function<EncodedEnumerationState(const std::vector<RemoteItem>&)>;
  // Makes the items that the system receives from a listing's records: makeFileProviderItems,
  // unless a test hands its own.
  using ItemMaker = std::function<platform::fileprovider::Items(std::vector<RemoteItem>)>;

  // `mayLaunchHostApp`: whether listing the items (not changes or anchors, and never the working
  // set) may start the host app when nobody listens. `client` must outlive every listing.
  FileProviderEnumerator(platform::fileprovider::ItemIdentifier enumeratedItemIdentifier,
                         bool mayLaunchHostApp, BackendClient& client = BackendClient::shared(),
                         StateEncoder encodeState = encodeEnumeration,
                         ItemMaker makeItems = makeFileProviderItems);
  FileProviderEnumerator(const FileProviderEnumerator&) = delete;
  FileProviderEnumerator& operator=(const FileProviderEnumerator&) = delete;

  // Logs and does nothing else: listings under way still answer.
  void invalidate() override;
  void enumerateItems(std::shared_ptr<platform::fileprovider::EnumerationObserver> observer,
                      platform::fileprovider::Page page) override;
  void enumerateChanges(std::shared_ptr<platform::fileprovider::ChangeObserver> observer,
                        platform::fileprovider::SyncAnchor anchor) override;
  void currentSyncAnchor(std::function<void(std::optional<platform::fileprovider::SyncAnchor>)>
                             completionHandler) override;

 private:
  // Sends the container's listing request; the client's completion is handed through as it is.
  void listEnumeratedItems(bool mayLaunch,
                           BackendCompletion<std::vector<RemoteItem>> completionHandler) const;

  const platform::fileprovider::ItemIdentifier enumeratedItemIdentifier;
  const bool mayLaunchHostApp;
  BackendClient& client_;
  const StateEncoder encodeState_;
  const ItemMaker makeItems_;
};

}  // namespace vessamoor
