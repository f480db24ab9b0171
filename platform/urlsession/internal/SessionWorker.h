#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/internal/DownloadOutcome.h"
#include "platform/urlsession/internal/FileRead.h"
#include "platform/urlsession/internal/Transfer.h"
#include "platform/urlsession/internal/TransferJob.h"

namespace platform {

// Internal to the session: the one thread that runs every transfer of a session, all at once,
// HTTP and HTTPS on a libcurl multi handle. A file URL is read on a thread of its own (see
// `FileRead`), which the worker never waits on: a file that stalls holds up nothing else, and
// the worker ends it when it is cancelled or idle as it ends any transfer.
//
// - Every job given to `start` is reported exactly once through `finished`, on the worker
//   thread: when it ends, when it is cancelled, when nothing arrived (no byte received, no piece
//   of a file read) for the idle time-out, when the worker is destroyed (cancelled), or when
//   libcurl's multi handle fails (unknown).
// - `start` and `cancel` only queue a command and wake the thread; they never wait for it, so
//   they may be called from any thread, `finished` included.
// - The worker thread is named after `Settings::label`: "<its last part>-io" (the file reads'
//   threads "<its last part>-file"), cut to the 15 bytes that Linux keeps of a thread's name.
// - The worker thread blocks SIGPIPE and SIGXFSZ for itself (and for the file reads' threads it
//   starts), so that a write past the file size limit fails with EFBIG instead of ending the
//   process.
class SessionWorker {
 public:
  struct Settings {
    std::chrono::milliseconds idleTimeout;
    long maximumRedirects;
    std::string label;
    FileRead::ReadFunction fileRead = {};  // none: read(2)
  };
  // Must return soon and must not call back into the worker's destructor.
  using Finished = std::function<void(std::uint64_t id, DownloadOutcome outcome)>;

  SessionWorker(Settings settings, Finished finished);
  // Ends every job not yet finished as cancelled, reporting each, then joins the thread (never
  // a file read's). Must not run on the worker thread.
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  void start(TransferJob job);
  // Ends the job `id` as cancelled unless it has finished; ids the worker does not hold (any
  // more) are ignored. A cancel queued after the job's `start` always finds it.
  void cancel(std::uint64_t id);

 private:
  struct Inbox;

  void run();
  // Ends the running transfer or file read `id` early with the URL error `code`; an id it does
  // not hold is ignored.
  void end(std::uint64_t id, UrlErrorCode code);
  // Ends every running transfer and file read with `code`.
  void endAll(UrlErrorCode code);
  void startJobs(std::vector<TransferJob>& jobs);
  void collectFinished();
  // Reports the file reads that their threads saw end; those given up on already are dropped.
  void collectFileReads(std::vector<FileRead::End>& ends);
  // Ends the transfers and file reads that moved nothing for the idle time-out; the time until
  // the next may.
  std::chrono::milliseconds endIdleTransfers();

  const Settings settings_;
  const Finished finished_;
  CURLM* multi_;  // owned; null only when libcurl could not make one (every job then fails)
  // What other threads hand the worker: commands, and the ends of file reads. Shared with the
  // file reads' threads, which may outlive the worker.
  const std::shared_ptr<Inbox> inbox_;

  // The worker thread's own: the running transfers and file reads.
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<FileRead> fileReads_;

  std::thread thread_;
};

}  // namespace platform
