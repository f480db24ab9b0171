// Placeholder until the enumerator is built: every listing fails as unable to synchronize.
#include "macos/VessamoorProvider/FileProviderEnumerator.h"

#include "platform/fileprovider/Errors.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier identifier, bool mayLaunch,
                                               BackendClient& client)
    : enumeratedItemIdentifier(std::move(identifier)),
      mayLaunchHostApp(mayLaunch),
      client_(client) {}

void FileProviderEnumerator::invalidate() {}

void FileProviderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                            fp::Page /*page*/) {
  observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::cannotSynchronize));
}

void FileProviderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                              fp::SyncAnchor /*anchor*/) {
  observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::cannotSynchronize));
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completionHandler) {
  completionHandler(std::nullopt);
}

void FileProviderEnumerator::listEnumeratedItems(
    bool /*mayLaunch*/, BackendCompletion<std::vector<RemoteItem>> completionHandler) const {
  (void)client_;
  (void)mayLaunchHostApp;
  completionHandler(std::nullopt, BackendError::badResponse("not built"));
}

}  // namespace vessamoor
