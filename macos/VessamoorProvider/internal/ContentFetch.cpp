// FileProviderExtension's content fetch (contract in FileProviderExtension.h).
#include "macos/VessamoorProvider/internal/ContentFetch.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "macos/VessamoorProvider/FileProviderItem.h"
#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "platform/error/CocoaError.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "platform/tmpdir/TemporaryDirectory.h"
#include "platform/urlsession/UrlSession.h"
#include "platform/uuid/Uuid.h"

namespace vessamoor {

namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

// The fetch progress's units, all of them the download task's.
constexpr std::int64_t kFetchUnitCount = 100;

// Moves the file by renaming it, so that its contents are never read or copied. Like the file
// manager's move, it never replaces a file already at `to`; a file system that cannot promise
// that gets a plain rename, which a fresh UUID name makes just as safe.
std::optional<platform::Error> moveItem(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  if (errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return platform::Error::posix(errno);
}

// The download's end, on the session's completion thread. The first case that matches applies.
void finishDownload(const RemoteItemContents& contents,
                    const fp::FetchContentsCompletion& completionHandler,
                    const std::optional<fs::path>& location,
                    const std::optional<platform::UrlResponse>& response,
                    const std::optional<platform::Error>& error) {
  const std::string& identifier = contents.item.identifier;
  if (!location) {
    extensionLogger().error("downloading " + platform::foreignText(identifier) +
                            " failed: " + (error ? error->localizedDescription() : "no file"));
    completionHandler(std::nullopt, nullptr, contentDownloadError(error));
    return;
  }
  if (!isAcceptedDownloadResponse(response)) {
    // The body is not looked at: it is whatever the server said instead of the contents.
    extensionLogger().error("downloading " + platform::foreignText(identifier) +
                            " was refused by the storage");
    reportError("downloading " + identifier + " was refused by the storage");
    completionHandler(std::nullopt, nullptr, fp::makeError(fp::ErrorCode::cannotSynchronize));
    return;
  }
  // A new name for every download: two fetches of one item give two files.
  fs::path destination = platform::temporaryDirectory() / platform::newUuidString();
  if (auto failure = moveItem(*location, destination)) {
    extensionLogger().error("keeping the downloaded contents failed: " +
                            failure->localizedDescription());
    reportError("keeping the downloaded contents of " + identifier +
                " failed: " + errorCode(*failure));
    completionHandler(std::nullopt, nullptr, std::move(*failure));
    return;
  }
  completionHandler(std::move(destination), std::make_shared<FileProviderItem>(contents.item),
                    std::nullopt);
}

// The host app's answer, on the connection queue (or, when the request could not be encoded,
// on the calling thread). Starts the download at most; never waits.
void handleReply(std::optional<RemoteItemContents> contents, std::optional<BackendError> error,
                 fp::FetchContentsCompletion completionHandler, platform::Progress fetchProgress) {
  if (!contents) {
    // The client has logged and reported what needed it.
    completionHandler(std::nullopt, nullptr, fileProviderError(error));
    return;
  }
  const auto url = platform::Url::parse(contents->downloadUrl);
  if (!url) {
    extensionLogger().error("the download URL for " +
                            platform::foreignText(contents->item.identifier) + " is not a URL");
    reportError("the download URL for " + contents->item.identifier + " is not a URL");
    completionHandler(std::nullopt, nullptr, fp::makeError(fp::ErrorCode::cannotSynchronize));
    return;
  }
  if (fetchProgress.isCancelled()) {
    completionHandler(std::nullopt, nullptr,
                      platform::cocoaError(platform::CocoaErrorCode::userCancelled));
    return;
  }
  auto task = platform::UrlSession::shared().downloadTask(
      *url, [contents = std::move(*contents), completionHandler = std::move(completionHandler)](
                std::optional<fs::path> location, std::optional<platform::UrlResponse> response,
                std::optional<platform::Error> downloadError) {
        finishDownload(contents, completionHandler, location, response, downloadError);
      });
  fetchProgress.addChild(task.progress(), kFetchUnitCount);
  // A cancel that lands between the check above and here runs this at once: the task then ends
  // cancelled without loading, and `resume` does nothing.
  fetchProgress.setCancellationHandler([task]() mutable { task.cancel(); });
  task.resume();
}

}  // namespace

bool isAcceptedDownloadResponse(const std::optional<platform::UrlResponse>& response) {
  if (!response || !response->isHttp) return false;
  // One unsigned comparison covers both ends; widened first, so no status can overflow.
  const auto offset = static_cast<std::uint64_t>(std::int64_t{response->statusCode} - 200);
  return offset <= 99;
}

platform::Progress FileProviderExtension::fetchContents(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& /*version*/,
    const fp::Request& request, fp::FetchContentsCompletion completionHandler) {
  extensionLogger().info("fetchContents " + platform::foreignText(identifier) + " for " +
                         requesterName(request));
  platform::Progress fetchProgress(kFetchUnitCount);
  // The identifier goes as the system gave it: only files are fetched, never the root. The
  // client's own progress is dropped: waiting for the host app does not show.
  (void)client_.fetchContents(
      identifier, !request.isSystemRequest,
      [completionHandler = std::move(completionHandler), fetchProgress](
          std::optional<RemoteItemContents> contents, std::optional<BackendError> error) mutable {
        // The client calls this once, so the handler may move on.
        handleReply(std::move(contents), std::move(error), std::move(completionHandler),
                    fetchProgress);
      });
  return fetchProgress;
}

}  // namespace vessamoor
