/*
 * Holds the extension's start-up, its item lookup and its enumerator hand-out, whose contracts the
 * header documents. Lookup answers the root and trash containers itself and sends any other
 * identifier to the client. The client's callback turns the reply into an item or a mapped error.
 * Each enumerator is given the same client reference the extension keeps.
 */
#include "macos/VessamoorProvider/FileProviderExtension.h"

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/FileProviderEnumerator.h"
#include "macos/VessamoorProvider/FileProviderItem.h"
#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "platform/fileprovider/Errors.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

std::string requesterName(const fp::Request& request) {
  // The system flag is checked before the file-viewer flag, so a request carrying both is named
  // macOS.
  if (request.isSystemRequest) return "macOS";
  if (request.isFileViewerRequest) return "Finder";
  return "an app";
}

FileProviderExtension::FileProviderExtension(const fp::Domain& domain, BackendClient& client)
    : client_(client) {
  startErrorReporting();
  extensionLogger().info("extension started for domain " +
                         platform::foreignText(domain.identifier));
}

void FileProviderExtension::invalidate() {
  extensionLogger().info("extension invalidated");
}

platform::Progress FileProviderExtension::item(const fp::ItemIdentifier& identifier,
                                               const fp::Request& /*request*/,
                                               fp::ItemCompletion completionHandler) {
  extensionLogger().info("item(for:) " + platform::foreignText(identifier));
  // Answered on the calling thread with an empty progress, since no client call is made that could
  // be tracked.
  if (identifier == fp::kRootContainerItemIdentifier) {
    completionHandler(std::make_shared<RootContainerItem>(), std::nullopt);
    return platform::Progress();
  }
  if (identifier == fp::kTrashContainerItemIdentifier) {
    // The trash is never looked up on the host; it is always reported as absent.
    completionHandler(nullptr, fp::makeError(fp::ErrorCode::noSuchItem));
    return platform::Progress();
  }
  // Only the completion handler is moved into the callback, not the extension, so the call can
  // finish after the extension is gone.
  return client_.getItem(identifier, [completionHandler = std::move(completionHandler)](
                                         std::optional<RemoteItem> remoteItem,
                                         std::optional<BackendError> error) {
    if (remoteItem) {
      completionHandler(std::make_shared<FileProviderItem>(std::move(*remoteItem)), std::nullopt);
    } else {
      // With no item, the error is mapped even when none came back, which yields
      // cannotSynchronize.
      completionHandler(nullptr, fileProviderError(error));
    }
  });
}

std::variant<std::shared_ptr<fp::Enumerator>, platform::Error> FileProviderExtension::enumerator(
    const fp::ItemIdentifier& containerItemIdentifier, const fp::Request& request) {
  extensionLogger().info("enumerator for " + platform::foreignText(containerItemIdentifier) +
                         " for " + requesterName(request));
  // The flag is true unless the system itself asks; an enumerator is returned for every container,
  // so the error alternative is never used here.
  return std::make_shared<FileProviderEnumerator>(containerItemIdentifier, !request.isSystemRequest,
                                                  client_);
}

}  // namespace vessamoor
