#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error/Error.h"
#include "platform/progress/Progress.h"
#include "platform/urlsession/Url.h"
#include "platform/urlsession/UrlError.h"
#include "platform/urlsession/UrlResponse.h"

namespace platform {

// The end of a download: where the body is, what answered, what went wrong. Exactly one of two
// forms arrives:
// - success: a `location` (the task's own file, in the temporary directory), a `response` and no
//   error. Any HTTP status counts as success here (404 and 500 included: the body is what the
//   server sent); whether to use it is the caller's decision. A file URL gives a response whose
//   `isHttp` is false.
// - failure: no location, an error of domain "NSURLErrorDomain" (see `UrlErrorCode`), and the
//   response when an HTTP answer had begun before the failure (or none).
// The file at `location` is removed once the completion returns, unless the completion moved
// (renamed) it away; keep it by renaming it within the temporary directory, never by copying.
using DownloadCompletion =
    std::function<void(std::optional<std::filesystem::path> location,
                       std::optional<UrlResponse> response, std::optional<Error> error)>;

class UrlSession;

// One download, made suspended by `UrlSession::downloadTask`. A handle: copies share the task,
// are cheap, and may be used from any thread at once.
//
// - `resume` starts a suspended task; later calls do nothing.
// - `cancel` ends the task with error `cancelled` (-999) and no file, from any thread, at any
//   time: before `resume` (the completion is queued at once and `resume` then does nothing),
//   during the transfer (its connection is closed and its partial file removed), from within a
//   completion of another task or a progress's cancellation handler. Once the task has
//   completed, or its completion is queued, `cancel` does nothing.
// - Cancelling the task's progress cancels the task, so a parent progress can cancel it.
// - When the last handle of a task that was never resumed goes away, the task is cancelled: its
//   completion still runs, exactly once.
class DownloadTask {
 public:
  // Bytes: the total is the announced length of the body (Content-Length, or a file's size)
  // once the body begins, 0 while unknown, and unknown for a coded body (whose Content-Length
  // counts coded bytes); completed counts the bytes written so far, decoded. When the
  // download succeeds the progress is finished before the completion runs (its total becomes
  // the bytes written, or 1 of 1 for an empty body). After `cancel` it is cancelled.
  Progress progress() const;
  // The URL the task was made for.
  const Url& originalUrl() const;

  void resume();
  void cancel();

 private:
  friend class UrlSession;
  struct State;
  struct Handle;
  explicit DownloadTask(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<Handle> handle_;
};

// A session that downloads URLs into files, standing in for the platform's shared URL session:
// a plain GET whose one header of its own, Accept-Encoding, asks for the content codings it
// decodes (gzip, deflate, br and the like), redirects followed to http and https only (at most
// `maximumRedirects`), and a transfer that moves nothing for `idleTimeout` (receives no byte,
// reads no piece of its file) ends as `timedOut`. A coded body is written decoded; one that does
// not decode, or in a coding it does not know, fails as `cannotDecodeContentData` (-1016).
//
// Schemes http, https and file load; any other, or a relative URL (a file URL whose path is not
// absolute, such as "file:name", included), fails as `unsupportedUrl` (-1002). Names under the
// special-use domain "invalid" fail as `cannotFindHost` unlooked-up. A file URL must name a
// regular file on this machine: a folder fails as `fileIsDirectory` (-1101), anything else that
// is not a regular file (a FIFO, a device, a socket) as `resourceUnavailable` (-1008), before it
// is opened.
//
// Threads and order:
// - Every network transfer of a session runs on its one worker thread, all at once; the body
//   goes straight to the task's file as it arrives, never held in memory. A file URL is read on
//   a thread of its own, which nothing waits on, so that no file, however large or however
//   stalled (a network file system, FUSE, a disk waking up), holds up another transfer or a
//   cancel: a cancel, the idle time-out or the session's end answers its task at once, and what
//   its read(2) brings after that is thrown away. (Such a thread lasts as long as its read(2).)
//   When no thread can start, the task fails as `resourceUnavailable`.
// - Every completion runs exactly once, on the session's completion thread (a serial queue of
//   its own, so that a slow completion delays other completions but never a transfer), one at
//   a time in the order the tasks ended. Whatever the task wrote to its file and its progress
//   happens-before its completion.
// - Nothing here waits for the worker or for a completion; every call may be made from any
//   thread, a completion included.
//
// The task's file is made in the temporary directory (`temporaryDirectory()`, as it is when the
// task is made), mode 0600. It has no name while the body arrives, nor once the body is whole
// and waits for its completion, so that it goes with the process however the process ends; it
// gets a new name of its own ("download-XXXXXX.tmp") on the completion thread just before its
// completion runs, so that the caller can rename it into place. Where the file system refuses
// unnamed files, it is named from the start, and a killed process leaves it behind
// (`removeTaskFilesForExit` removes such files for a program that ends of its own accord). A write
// that fails (disk full, the file size limit) ends the task as `cannotWriteToFile` (-3003); so
// does a whole body that cannot be named (or whose file system reports a failed write only as
// it is closed), its progress finished already. A file that cannot be made ends the task as
// `cannotCreateFile` (-3000). A failed or cancelled task leaves no file behind; its file is gone
// before its completion runs.
//
// Destruction: tasks not yet completed, suspended ones included, complete as `cancelled`; every
// completion queued by then, or queued by those completions, runs before the destructor returns.
// Tasks made on the session during that time complete as `cancelled` at once. Afterwards the
// handles of its tasks stay valid and their calls do nothing. A session must not be destroyed
// from its own completion thread.
class UrlSession {
 public:
  struct Configuration {
    // How long a transfer may go without receiving a byte, or a file read without reading a
    // piece (from its start on), before it ends as `timedOut`.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    long maximumRedirects = 20;
    // Names the session's threads: the completion thread (see `SerialQueue::currentLabel`), the
    // worker ("<its last part>-io": "urlsession-io") and the file reads' ("urlsession-file"),
    // cut to the 15 bytes Linux keeps.
    std::string label = "platform.urlsession";
    // For tests alone: what reads a file URL's file in place of read(2), so that a test can
    // make a read stall, as on a network file system, FUSE or a disk waking up. Answers as
    // read(2) does (errno set with -1); may be called for several files at once, from any
    // thread. None (as in every program): read(2).
    std::function<ssize_t(int file, std::span<char> buffer)> fileReadForTests = nullptr;
  };

  // The process's session, with the default configuration unless `setSharedConfiguration` said
  // otherwise. Made on first use and never destroyed, so that it outlives every other static.
  static UrlSession& shared();
  // The configuration that `shared()` is made with, for a program to set at its start (before
  // any thread may use the session). False, with no effect, once the session has been made.
  static bool setSharedConfiguration(Configuration configuration);

  // A session with the default configuration, or with `configuration`.
  UrlSession();
  explicit UrlSession(Configuration configuration);
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  // A suspended task that downloads `url`; nothing happens before its `resume`. `completion`
  // runs exactly once (see `DownloadCompletion`) and is released after it runs.
  [[nodiscard]] DownloadTask downloadTask(const Url& url, DownloadCompletion completion);

  // For a program about to end (at the end of its input, on SIGTERM): removes every task file
  // of this session that has a name no completion has taken away: the files of transfers still
  // running or waiting for their completion, where they are named from the start, and a body
  // named for a completion that runs now, unless that completion moved it already. From then on
  // no task file gets a name, so that nothing can be left by tasks still under way when the
  // process ends: a task that needs one fails (`cannotCreateFile`, or `cannotWriteToFile` for a
  // whole body). Returns once the files are gone; later calls find none. Any thread, a
  // completion included, but never a signal handler.
  void removeTaskFilesForExit();
  // The same for the shared session, when it has been made; else nothing (it is not made).
  static void removeSharedTaskFilesForExit();

  const Configuration& configuration() const;
  // Whether the calling thread is this session's completion thread.
  bool isCompletionThread() const;

 private:
  friend class DownloadTask;
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace platform
