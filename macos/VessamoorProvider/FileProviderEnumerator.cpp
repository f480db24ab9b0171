#include "macos/VessamoorProvider/FileProviderEnumerator.h"

#include <cassert>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "macos/VessamoorProvider/DeletedIdentifiers.h"
#include "macos/VessamoorProvider/EnumerationState.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/FileProviderError.h"
#include "macos/VessamoorProvider/FileProviderItem.h"
#include "platform/fileprovider/Errors.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "platform/log/Logger.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;

// The host protocol's name of the root container.
constexpr const char* kRootParentIdentifier = "root";

bool isTrash(const fp::ItemIdentifier& identifier) {
  return identifier == fp::kTrashContainerItemIdentifier;
}

// From this many items on, a listing's new state is worked out on a thread of its own.
constexpr std::size_t kItemsEncodedAside = 4096;

// The state of `items`, worked out for a big listing on a new thread while the caller goes on,
// for a small one (or when no thread can be had) by `get` on the caller's thread. The encoding
// only reads the items, which must stay as they are until `get` returns.
std::future<EncodedEnumerationState> encodeAside(const std::vector<RemoteItem>& items) {
  auto encode = [&items] { return encodeEnumeration(items); };
  if (items.size() >= kItemsEncodedAside) {
    try {
      return std::async(std::launch::async, encode);
    } catch (const std::system_error&) {
    }
  }
  return std::async(std::launch::deferred, encode);
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier identifier, bool mayLaunch,
                                               BackendClient& client)
    : enumeratedItemIdentifier(std::move(identifier)),
      mayLaunchHostApp(mayLaunch),
      client_(client) {}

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
  const bool isRoot = enumeratedItemIdentifier == fp::kRootContainerItemIdentifier;
  (void)client_.listItems(isRoot ? kRootParentIdentifier : enumeratedItemIdentifier, mayLaunch,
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
  listEnumeratedItems(mayLaunchHostApp,
                      [observer = std::move(observer)](std::optional<std::vector<RemoteItem>> items,
                                                       std::optional<BackendError> error) {
                        if (!items) {
                          observer->finishEnumeratingWithError(fileProviderError(error));
                          return;
                        }
                        observer->didEnumerateItems(makeFileProviderItems(std::move(*items)));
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
                              storedIdentifiers = std::move(stored->identifiers)](
                                 std::optional<std::vector<RemoteItem>> items,
                                 std::optional<BackendError> error) mutable {
    if (!items) {
      observer->finishEnumeratingWithError(fileProviderError(error));
      return;
    }
    // Worked out before the items are moved on (meanwhile the deletions are found and
    // reported), stored after they were reported.
    auto encoding = encodeAside(*items);
    {
      auto deleted = deletedIdentifiers(storedIdentifiers, *items);
      // Not needed past this point; a big container's list goes before the next one is built.
      std::vector<std::string>().swap(storedIdentifiers);
      if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    }
    auto state = encoding.get();
    // Every current item counts as updated: an anchor says only which identifiers there are.
    observer->didUpdateItems(makeFileProviderItems(std::move(*items)));
    auto newAnchor = storeEnumeration(std::move(state), container);
    observer->finishEnumeratingChangesUpToSyncAnchor(std::move(newAnchor), false);
  });
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completionHandler) {
  listEnumeratedItems(
      false,
      [completionHandler = std::move(completionHandler), container = enumeratedItemIdentifier](
          std::optional<std::vector<RemoteItem>> items, std::optional<BackendError> error) {
        if (!items) {
          extensionLogger().error("currentSyncAnchor failed: " +
                                  (error ? error->toError().localizedDescription() : "no items"));
          completionHandler(std::nullopt);
          return;
        }
        completionHandler(rememberEnumeration(*items, container));
      });
}

}  // namespace vessamoor
