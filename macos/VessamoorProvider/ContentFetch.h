#pragma once

// Content fetch: `FileProviderExtension::fetchContents` asks the host app ("fetchContents") for
// the item and a download URL, downloads that URL with the shared URL session, renames the file
// into the temporary directory under a new upper-case UUID and hands it to the system.
//
// Progress: the call returns at once a progress of 100 units whose only child, worth all 100, is
// the download task's progress; nothing sets its units itself, so it stays at 0 while the host
// app is asked and reaches 100 exactly when the download is complete. Cancelling it before the
// download has begun prevents the download; cancelling it later cancels the task.
//
// Order of the reply handling: an error from the host app wins, then a download URL that is not
// a URL, then a cancellation; only then does the download start.
//
// Threads and completion: the completion handler runs exactly once, with either (file, item, no
// error) or (no file, no item, error):
// - on the client's connection queue for every outcome decided by the reply (the host app's
//   error, an unusable URL, a cancellation before the download); that step only starts the task
//   and never waits on the network or the disk's contents;
// - on the URL session's completion thread for every outcome of the download;
// - on the calling thread, before the call returns, only when the client cannot encode the
//   request.
// Nothing of a fetch is kept by the extension: the task, its progress and the two contexts (the
// system's completion and progress for the reply; the host app's answer and the completion for
// the download) are held only by the objects that refer to them. The file handed over belongs to
// the system; the extension never deletes it.

#include <optional>

#include "platform/urlsession/UrlResponse.h"

namespace vessamoor {

// Whether a finished download's body may become the item's contents: only an HTTP answer whose
// status lies in 200 to 299. No response, an answer that is not HTTP (a file URL) and every other
// status (redirects not followed, 304, errors) are refused. Pure; any thread.
[[nodiscard]] bool isAcceptedDownloadResponse(const std::optional<platform::UrlResponse>& response);

}  // namespace vessamoor
