// FileProviderExtension's creation and modification (contracts in FileProviderExtension.h).
#include <cassert>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "macos/VessamoorProvider/FileProviderItem.h"
#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "macos/VessamoorProvider/internal/HostIdentifier.h"
#include "macos/VessamoorProvider/internal/UploadStaging.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

namespace {

// What both calls do with the host app's answer; runs once, on the connection queue (or on the
// calling thread when the request could not be encoded). The host's record is the truth about
// the item. No field is left pending and no fetch is asked for.
BackendCompletion<RemoteItem> replyHandling(fp::ItemChangeCompletion completionHandler) {
  return [completionHandler = std::move(completionHandler)](std::optional<RemoteItem> remoteItem,
                                                            std::optional<BackendError> error) {
    if (remoteItem) {
      completionHandler(std::make_shared<FileProviderItem>(std::move(*remoteItem)), 0, false,
                        std::nullopt);
    } else {
      completionHandler(nullptr, 0, false, fileProviderError(error));
    }
  };
}

}  // namespace

platform::Progress FileProviderExtension::createItem(
    std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
    const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions /*options*/,
    const fp::Request& /*request*/, fp::ItemChangeCompletion completionHandler) {
  assert(itemTemplate != nullptr);
  // Without a content type the new item is a file.
  const auto type = itemTemplate->contentType();
  const bool isFolder = type && type->conforms(platform::ContentType::folder());
  const std::string filename = itemTemplate->filename();
  const fp::ItemIdentifier parent = itemTemplate->parentItemIdentifier();
  extensionLogger().info("createItem " + platform::foreignText(filename) + " under " +
                         platform::foreignText(parent));

  if (parent == fp::kTrashContainerItemIdentifier) {
    completionHandler(nullptr, 0, false, fp::makeError(fp::ErrorCode::excludedFromSync));
    return platform::Progress();
  }

  // A folder never sends contents, even when the system hands a file along.
  std::optional<std::string> contentsPath;
  std::optional<std::string> contentsMimeType;
  if (!isFolder && contents) {
    auto staged = stageContentsForUpload(*contents);
    if (auto* failure = std::get_if<platform::Error>(&staged)) {
      extensionLogger().error("staging the contents of the new " + platform::foreignText(filename) +
                              " failed: " + failure->localizedDescription());
      reportError("staging a new file under " + parent + " failed: " + errorCode(*failure));
      // The fields go back as they came, so that the system tries them again.
      completionHandler(nullptr, fields, false, std::move(*failure));
      return platform::Progress();
    }
    contentsPath = std::get<std::filesystem::path>(staged).string();
    contentsMimeType = mimeType(filename);
  }

  return client_.createItem(hostIdentifier(parent), filename, isFolder, std::move(contentsPath),
                            std::move(contentsMimeType),
                            replyHandling(std::move(completionHandler)));
}

platform::Progress FileProviderExtension::modifyItem(
    std::shared_ptr<const fp::Item> item, const fp::ItemVersion& /*baseVersion*/,
    fp::ItemFields changedFields, const std::optional<std::filesystem::path>& contents,
    fp::ModifyItemOptions /*options*/, const fp::Request& /*request*/,
    fp::ItemChangeCompletion completionHandler) {
  assert(item != nullptr);
  const fp::ItemIdentifier identifier = item->itemIdentifier();
  extensionLogger().info("modifyItem " + platform::foreignText(identifier));

  std::optional<std::string> filename;
  std::optional<std::string> parentIdentifier;
  std::optional<std::string> contentsPath;
  std::optional<std::string> contentsMimeType;
  if ((changedFields & fp::fields::kFilename) != 0) filename = item->filename();
  // A move into the trash is a move like any other here.
  if ((changedFields & fp::fields::kParentItemIdentifier) != 0) {
    parentIdentifier = hostIdentifier(item->parentItemIdentifier());
  }
  if ((changedFields & fp::fields::kContents) != 0) {
    if (!contents) {
      extensionLogger().error("modifyItem " + platform::foreignText(identifier) +
                              " claimed a content change but carried no file");
      reportError("modifyItem " + identifier + " claimed a content change but carried no file");
      completionHandler(nullptr, 0, false, fp::makeError(fp::ErrorCode::cannotSynchronize));
      return platform::Progress();
    }
    auto staged = stageContentsForUpload(*contents);
    if (auto* failure = std::get_if<platform::Error>(&staged)) {
      extensionLogger().error("staging the new contents of " +
                              platform::foreignText(item->filename()) +
                              " failed: " + failure->localizedDescription());
      reportError("staging the new contents of " + identifier + " failed: " + errorCode(*failure));
      completionHandler(nullptr, changedFields, false, std::move(*failure));
      return platform::Progress();
    }
    contentsPath = std::get<std::filesystem::path>(staged).string();
    contentsMimeType = mimeType(item->filename());
  }

  if (!filename && !parentIdentifier && !contentsPath) {
    // Nothing the host app keeps has changed: the item stays as the system has it.
    completionHandler(std::move(item), 0, false, std::nullopt);
    return platform::Progress();
  }
  return client_.modifyItem(hostIdentifier(identifier), std::move(filename),
                            std::move(parentIdentifier), std::move(contentsPath),
                            std::move(contentsMimeType),
                            replyHandling(std::move(completionHandler)));
}

}  // namespace vessamoor
