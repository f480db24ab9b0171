#pragma once

// The extension's principal object: the system calls it for every item of the domain. Its calls
// are defined in four sources (FileProviderExtension.cpp: start, lookup and enumerators;
// ContentFetch.cpp; ItemChanges.cpp; ItemDeletion.cpp); their contracts are all here.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "macos/VessamoorProvider/BackendClient.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace vessamoor {

// "macOS" for a system request, "Finder" for one of the file viewer, else "an app": who asked,
// as log lines name it.
std::string requesterName(const platform::fileprovider::Request& request);

// Answers the system's calls by asking the host app through the client. Keeps nothing between
// calls, not even its domain; holds nothing but the client it asks, which outlives it.
//
// Threading and completion: the system calls from threads of its choosing, several at once.
// Each item call returns its progress at once, never waiting on the host app, the disk's
// contents or the network, and calls its completion handler exactly once:
// - on the calling thread, before it returns, for the short-cuts that each call names below,
//   and for a request that the client cannot encode (an identifier or name that is not UTF-8);
// - otherwise on the client's connection queue, or, for the end of a download, on a thread of
//   the URL session.
// Nothing is cancelled when the object is invalidated or destroyed: a call under way holds its
// completion handler, never the object.
//
// Common to the calls: each first logs an info line that names the call and what it was given
// (the exact texts of every line and report are the sources', pinned by the tests). The root
// container is sent to the host app as "root" (HostIdentifier.h), except by the fetch, which
// sends every identifier as given; log lines and reports name identifiers as the system gave
// them (escaped in log lines). "The client's failure" below reaches the system as
// fileProviderError of it (serverUnreachable, -1004, when nobody listens; cannotSynchronize,
// -2005, when there is no error at all), and the client and the transport log and report it as
// they say; every other log line is at error level. A log line that names an error gives its
// description; a report gives its "<domain> <code>", never its description. Staged copies of new
// contents and downloaded files are never deleted by the extension.
class FileProviderExtension final : public platform::fileprovider::ReplicatedExtension {
 public:
  // Starts error reporting (once per process) and logs that the extension started, naming the
  // domain, which is not kept. `client` must outlive the object and every call it starts.
  explicit FileProviderExtension(const platform::fileprovider::Domain& domain,
                                 BackendClient& client = BackendClient::shared());
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  // Logs that the extension was invalidated and does nothing else: calls under way still
  // complete.
  void invalidate() override;

  // Item lookup.
  // - The root container: a RootContainerItem; the trash: noSuchItem (-1005). Either on the
  //   calling thread, with an empty progress; nothing is sent.
  // - Any other identifier is sent unchanged as "getItem" (30 s; never starts the host app): a
  //   FileProviderItem of the answer, or the client's failure (noSuchItem for -32001). Returns
  //   the client's progress.
  platform::Progress item(const platform::fileprovider::ItemIdentifier& identifier,
                          const platform::fileprovider::Request& request,
                          platform::fileprovider::ItemCompletion completionHandler) override;

  // Content fetch (ContentFetch.cpp); its info line names the requester (requesterName). Sends
  // "fetchContents" with the identifier as given (30 s; the host app may be started unless the
  // system asks on its own). Returns a progress of 100 units whose only child, worth all 100, is
  // the download task's progress: it stays at 0 while the host app is asked and reaches 100
  // exactly when the download is complete.
  //
  // The completion handler gets (file, item, no error) or (no file, no item, error); the first
  // case that applies decides. Decided by the answer, on the connection queue:
  // - the client's failure; nothing more is logged or reported;
  // - a download URL that is not a URL: cannotSynchronize (-2005), logged and reported;
  // - the progress cancelled by now: NSCocoaErrorDomain 3072 (user cancelled), nothing logged,
  //   nothing downloaded;
  // - else the download starts with the shared URL session (no more than that happens on the
  //   connection queue), and cancelling the progress from then on cancels it.
  // Decided by the download, on the URL session's thread:
  // - no file: contentDownloadError of its error (3072 when cancelled, else serverUnreachable),
  //   logged (with "no file" in place of a missing error's description), not reported;
  // - no HTTP answer with a status of 200 to 299 (isAcceptedDownloadResponse): cannotSynchronize,
  //   logged and reported;
  // - the file cannot be moved: the file system's error as it is, logged and reported;
  // - else the file, renamed (never copied) into the temporary directory under a new upper-case
  //   UUID, and a FileProviderItem of the answer's item.
  // These lines and reports name the identifier in the host app's answer. The file then belongs
  // to the system; the extension keeps nothing of a fetch (the task, the progress and the
  // completion handler are held only by what refers to them).
  platform::Progress fetchContents(
      const platform::fileprovider::ItemIdentifier& identifier,
      const std::optional<platform::fileprovider::ItemVersion>& requestedVersion,
      const platform::fileprovider::Request& request,
      platform::fileprovider::FetchContentsCompletion completionHandler) override;

  // Creation (ItemChanges.cpp); its info line names the filename and the parent. The new item is
  // a folder when the template's content type conforms to the folder type (none: a file).
  // - Under the trash: excludedFromSync (-2010) on the calling thread; nothing is sent.
  // - A file with `contents` has them staged first, on the calling thread
  //   (stageContentsForUpload). When that fails: the staging error as it is, with `fields` handed
  //   back as they came, on the calling thread; logged and reported; nothing is sent.
  // - Else "createItem" with the parent, the name, the folder flag and, for staged contents,
  //   their path and mimeType(filename); a folder never sends contents. No reply time-out; never
  //   starts the host app. Returns the client's progress and completes, on the connection queue,
  //   with a FileProviderItem of the answer or the client's failure, and no fields.
  // A short-cut returns an empty progress. No path asks the system to fetch the contents anew.
  platform::Progress createItem(
      std::shared_ptr<const platform::fileprovider::Item> itemTemplate,
      platform::fileprovider::ItemFields fields,
      const std::optional<std::filesystem::path>& contents,
      platform::fileprovider::CreateItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::ItemChangeCompletion completionHandler) override;

  // Modification (ItemChanges.cpp). Only three changed fields count: filename, parent and
  // contents; no other bit is sent or handed back.
  // - Contents changed but no `contents`: cannotSynchronize (-2005) on the calling thread,
  //   logged and reported; nothing is sent.
  // - Contents changed: staged first, on the calling thread. When that fails: the staging error
  //   as it is, with `changedFields` handed back as they came, on the calling thread; logged and
  //   reported; nothing is sent.
  // - None of the three changed: the very item given, no fields, no error, on the calling
  //   thread; nothing is sent.
  // - Else "modifyItem" with the identifier and only what changed (a new parent, even the trash,
  //   is a move like any other; staged contents go with mimeType of the item's filename).
  //   Completes as a creation does.
  platform::Progress modifyItem(
      std::shared_ptr<const platform::fileprovider::Item> item,
      const platform::fileprovider::ItemVersion& baseVersion,
      platform::fileprovider::ItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      platform::fileprovider::ModifyItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::ItemChangeCompletion completionHandler) override;

  // Deletion (ItemDeletion.cpp); its info line says whether the deletion is recursive. Sends
  // "deleteItem" with the identifier and whether the options hold the recursive bit (150 s;
  // never starts the host app). Returns a progress of 1 unit, completed just before the
  // completion handler runs, on the connection queue, with:
  // - no error, for any result (an empty one too);
  // - after a refusal (deletionRejected, -32006), the answer of a "getItem" of the same
  //   identifier: the rejected-deletion error that carries a FileProviderItem of the kept item,
  //   or, when that lookup fails, its client's failure, logged (with "no item" in place of a
  //   missing error's description);
  // - the client's failure, for any other.
  platform::Progress deleteItem(
      const platform::fileprovider::ItemIdentifier& identifier,
      const platform::fileprovider::ItemVersion& baseVersion,
      platform::fileprovider::DeleteItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::DeletionCompletion completionHandler) override;

  // Hands out a FileProviderEnumerator of the container, which may start the host app unless the
  // system asks on its own; its info line names the container and the requester (requesterName).
  // Every container gets one; this never fails.
  std::variant<std::shared_ptr<platform::fileprovider::Enumerator>, platform::Error> enumerator(
      const platform::fileprovider::ItemIdentifier& containerItemIdentifier,
      const platform::fileprovider::Request& request) override;

 private:
  BackendClient& client_;
};

}  // namespace vessamoor
