// FileProviderExtension's deletion (contract in FileProviderExtension.h): the host app deletes,
// or refuses and then names the item that stays.
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "macos/VessamoorProvider/FileProviderItem.h"
#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "macos/VessamoorProvider/internal/HostIdentifier.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

namespace {

// Everything a deletion's answer needs. The progress is completed once, before anything else
// the answer does (its log line, its completion handler); the client's own progress objects are
// dropped.
struct DeletionReply {
  platform::Progress progress;
  fp::ItemIdentifier identifier;  // as the system gave it, for the log
  fp::DeletionCompletion completionHandler;

  void finish(std::optional<platform::Error> error) {
    progress.setCompletedUnitCount(1);
    completionHandler(std::move(error));
  }
};

// After a refusal: the kept item, which the system receives inside the rejected-deletion error.
BackendCompletion<RemoteItem> keptItemHandling(DeletionReply reply) {
  return [reply = std::move(reply)](std::optional<RemoteItem> remoteItem,
                                    std::optional<BackendError> error) mutable {
    reply.progress.setCompletedUnitCount(1);
    if (remoteItem) {
      reply.completionHandler(fp::makeRejectedDeletionError(
          std::make_shared<FileProviderItem>(std::move(*remoteItem))));
      return;
    }
    extensionLogger().error("the kept item " + platform::foreignText(reply.identifier) +
                            " could not be fetched after the rejected deletion: " +
                            (error ? error->toError().localizedDescription() : "no item"));
    reply.completionHandler(fileProviderError(error));
  };
}

}  // namespace

platform::Progress FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                     const fp::ItemVersion& /*baseVersion*/,
                                                     fp::DeleteItemOptions options,
                                                     const fp::Request& /*request*/,
                                                     fp::DeletionCompletion completionHandler) {
  const bool recursive = (options & fp::kDeleteItemRecursive) != 0;
  extensionLogger().info("deleteItem " + platform::foreignText(identifier) + ", recursive " +
                         (recursive ? "true" : "false"));
  platform::Progress progress(1);
  std::string sentIdentifier = hostIdentifier(identifier);
  DeletionReply reply{progress, identifier, std::move(completionHandler)};

  // The client outlives every call it answers, so the follow-up may reach it from the reply.
  (void)client_.deleteItem(
      sentIdentifier, recursive,
      [client = &client_, sentIdentifier, reply = std::move(reply)](
          std::optional<RemoteDeletion> deletion, std::optional<BackendError> error) mutable {
        // Any result counts, an empty one included.
        if (deletion) {
          reply.finish(std::nullopt);
        } else if (error && error->kind() == BackendError::Case::deletionRejected) {
          // Only queued by the client: the connection queue never waits on itself.
          (void)client->getItem(sentIdentifier, keptItemHandling(std::move(reply)));
        } else {
          reply.finish(fileProviderError(error));
        }
      });
  return progress;
}

}  // namespace vessamoor
