#include "macos/VessamoorProvider/FileProviderEnumerator.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/internal/DeletedIdentifiers.h"
#include "macos/VessamoorProvider/internal/EncodeAside.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "macos/VessamoorProvider/internal/HostIdentifier.h"
#include "macos/VessamoorProvider/internal/ListingItems.h"
#include "platform/fileprovider/Errors.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "platform/log/Logger.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;

bool isTrash(const fp::ItemIdentifier& identifier) {
  return identifier == fp::kTrashContainerItemIdentifier;
}

// A step that threw while a listing's answer was worked out: "<subject> failed: <what>", logged
// at error level and reported, since nothing else sees it.
void logAndReport(const std::string& subject, const std::exception& failure) {
  const std::string what = std::string(" failed: ") + failure.what();
  extensionLogger().error(platform::foreignText(subject) + what);
  reportError(subject + what);
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier identifier, bool mayLaunch,
                                               BackendClient& client, StateEncoder encodeState,
                                               ItemMaker makeItems)
    : enumeratedItemIdentifier(std::move(identifier)),
      mayLaunchHostApp(mayLaunch),
      client_(client),
      encodeState_(std::move(encodeState)),
      makeItems_(std::move(makeItems)) {}

void FileProviderEnumerator::invalidate() {
  extensionLogger().debug("invalidate enumerator for " +
                          platform::foreignText(enumeratedItemIdentifier));
}

void FileProviderEnumerator::listEnumeratedItems(
    bool mayLaunch, BackendCompletion<std::vector<RemoteItem>> completionHandler) const {
  // The progress of a listing is not shown anywhere, and a listing is never cancelled.
  if (enumeratedItemIdentifier == fp::kWorkingSetContainerItemIdentifier) {
    (void)client_.listWorkingSetItems(std::move(completionHandler));
    return;
  }
  (void)client_.listItems(hostIdentifier(enumeratedItemIdentifier), mayLaunch,
                          std::move(completionHandler));
}

void FileProviderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                            fp::Page /*page*/) {
  extensionLogger().info("enumerateItems for " + platform::foreignText(enumeratedItemIdentifier));
  if (isTrash(enumeratedItemIdentifier)) {
    observer->finishEnumeratingUpToPage(std::nullopt);
    return;
  }
  // Whatever page was asked for, the whole container is listed from its start.
  listEnumeratedItems(
      mayLaunchHostApp, [observer = std::move(observer), container = enumeratedItemIdentifier,
                         makeItems = makeItems_](std::optional<std::vector<RemoteItem>> items,
                                                 std::optional<BackendError> error) {
        if (!items) {
          observer->finishEnumeratingWithError(fileProviderError(error));
          return;
        }
        // Made before the observer hears of any, so that a failure on the way (running out of
        // memory) can still end the listing, with an error alone.
        fp::Items made;
        try {
          made = makeItems(std::move(*items));
        } catch (const std::exception& failure) {
          logAndReport("enumerateItems for " + container, failure);
          observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::cannotSynchronize));
          return;
        }
        observer->didEnumerateItems(std::move(made));
        observer->finishEnumeratingUpToPage(std::nullopt);
      });
}

void FileProviderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                              fp::SyncAnchor anchor) {
  extensionLogger().info("enumerateChanges for " + platform::foreignText(enumeratedItemIdentifier));
  if (isTrash(enumeratedItemIdentifier)) {
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
    return;
  }

  // Read here, before anything is listed: the stored state vouches for the anchor or nothing
  // does.
  std::optional<EnumerationState> stored;
  if (const auto file = enumerationStateURL(enumeratedItemIdentifier)) {
    stored = readEnumerationState(*file);
  }
  if (!stored || stored->anchor != anchor) {
    extensionLogger().info("no enumeration state for the anchor of " +
                           platform::foreignText(enumeratedItemIdentifier) +
                           ", asking macOS to start over");
    observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::syncAnchorExpired));
    return;
  }

  listEnumeratedItems(false, [observer = std::move(observer), container = enumeratedItemIdentifier,
                              encodeState = encodeState_, makeItems = makeItems_,
                              storedIdentifiers = std::move(stored->identifiers)](
                                 std::optional<std::vector<RemoteItem>> items,
                                 std::optional<BackendError> error) mutable {
    if (!items) {
      observer->finishEnumeratingWithError(fileProviderError(error));
      return;
    }
    // All of it is worked out before the observer hears of any, so that a failure on the way
    // (running out of memory) can still end the change set, with an error alone.
    std::vector<fp::ItemIdentifier> deleted;
    EncodedEnumerationState state;
    fp::Items updated;
    try {
      // Worked out before the items are moved on, stored after they were reported.
      state = encodeAside(
          items->size(), [&] { return encodeState(*items); },
          [&] { deleted = deletedIdentifiers(storedIdentifiers, *items); });
      updated = makeItems(std::move(*items));
    } catch (const std::exception& failure) {
      logAndReport("enumerateChanges for " + container, failure);
      observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::cannotSynchronize));
      return;
    }
    if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    // Every current item counts as updated: an anchor says only which identifiers there are.
    observer->didUpdateItems(std::move(updated));
    auto newAnchor = storeEnumeration(std::move(state), container);
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(newAnchor), false);
  });
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completionHandler) {
  listEnumeratedItems(
      false, [completionHandler = std::move(completionHandler),
              container = enumeratedItemIdentifier, encodeState = encodeState_](
                 std::optional<std::vector<RemoteItem>> items, std::optional<BackendError> error) {
        if (!items) {
          extensionLogger().error("currentSyncAnchor failed: " +
                                  (error ? error->toError().localizedDescription() : "no items"));
          completionHandler(std::nullopt);
          return;
        }
        std::optional<fp::SyncAnchor> anchor;
        try {
          anchor = storeEnumeration(encodeState(*items), container);
        } catch (const std::exception& failure) {
          logAndReport("currentSyncAnchor", failure);
        }
        completionHandler(std::move(anchor));
      });
}

}  // namespace vessamoor
