#pragma once

// Listing a container: the enumerator that an extension hands the system for one container, and
// the two observers through which it answers.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fileprovider/Item.h"

namespace platform::fileprovider {

// A state of a container's contents, as an extension hands it out and gets it back unchanged.
using SyncAnchor = Bytes;
// A place in a listing; the initial page is empty.
using Page = Bytes;

using Items = std::vector<std::shared_ptr<const Item>>;

// Receives one listing of a container. An enumerator calls it in one of these sequences and in
// no other: didEnumerateItems then finishEnumeratingUpToPage; finishEnumeratingUpToPage alone;
// or finishEnumeratingWithError alone. Calls may come on any thread, one at a time.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(Items items) = 0;
  // No next page means the listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the changes of a container since a sync anchor. An enumerator calls it in one of
// these sequences and in no other: didDeleteItemsWithIdentifiers (non-empty), then
// didUpdateItems, then finishEnumeratingChangesUpToSyncAnchor; the last two alone; the finish
// alone; or finishEnumeratingWithError alone. Calls may come on any thread, one at a time.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(Items items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Lists one container for the system. The system may call its operations on any threads, also
// several at once; each operation returns at once and answers later through its observer or
// handler, exactly once. The observer is shared so that it lives until the answer is complete.
class Enumerator {
 public:
  virtual ~Enumerator() = default;

  // The system no longer needs the enumerator; answers under way still come.
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
  // Calls `completionHandler` exactly once with the container's current anchor, or none.
  virtual void currentSyncAnchor(
      std::function<void(std::optional<SyncAnchor>)> completionHandler) = 0;
};

}  // namespace platform::fileprovider
