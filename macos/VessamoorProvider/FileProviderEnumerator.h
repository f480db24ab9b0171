#pragma once

// Lists one container of the domain for the system, through the host app.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "macos/VessamoorProvider/BackendClient.h"
#include "platform/fileprovider/Enumerator.h"

namespace vessamoor {

// The enumerator of one container. It holds no items and no change log: every listing is a new
// "listItems" request, and change sets and sync anchors come from the container's stored
// enumeration state (EnumerationState.h).
//
// Threading: the system may call any operation on any thread, several at once. The trash's
// answers and an expired anchor are given on the calling thread before the call returns, and the
// stored state is read there too; every answer that follows a listing runs on the client's
// connection queue. Each observer sequence is one of those Enumerator.h allows, exactly once.
class FileProviderEnumerator final : public platform::fileprovider::Enumerator {
 public:
  // `mayLaunchHostApp`: whether listing the items (not changes or anchors, and never the working
  // set) may start the host app when nobody listens. `client` must outlive every listing.
  FileProviderEnumerator(platform::fileprovider::ItemIdentifier enumeratedItemIdentifier,
                         bool mayLaunchHostApp, BackendClient& client = BackendClient::shared());

  void invalidate() override;
  void enumerateItems(std::shared_ptr<platform::fileprovider::EnumerationObserver> observer,
                      platform::fileprovider::Page page) override;
  void enumerateChanges(std::shared_ptr<platform::fileprovider::ChangeObserver> observer,
                        platform::fileprovider::SyncAnchor anchor) override;
  void currentSyncAnchor(std::function<void(std::optional<platform::fileprovider::SyncAnchor>)>
                             completionHandler) override;

 private:
  void listEnumeratedItems(bool mayLaunch,
                           BackendCompletion<std::vector<RemoteItem>> completionHandler) const;

  const platform::fileprovider::ItemIdentifier enumeratedItemIdentifier;
  const bool mayLaunchHostApp;
  BackendClient& client_;
};

}  // namespace vessamoor
