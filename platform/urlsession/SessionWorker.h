#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/urlsession/DownloadOutcome.h"
#include "platform/urlsession/FileRead.h"
#include "platform/urlsession/Transfer.h"
#include "platform/urlsession/TransferJob.h"

namespace platform {

// Internal to the session: the one thread that runs every transfer of a session, all at once:
// HTTP and HTTPS on a libcurl multi handle, file URLs read a piece per round in between (see
// `FileRead`), so that nothing it reads holds up another transfer or a command.
//
// - Every job given to `start` is reported exactly once through `finished`, on the worker
//   thread: when it ends, when it is cancelled, when nothing arrived for the idle time-out, when
//   the worker is destroyed (cancelled), or when libcurl's multi handle fails (unknown). A file
//   URL's read moves every round, so the idle time-out is for network transfers alone.
// - `start` and `cancel` only queue a command and wake the thread; they never wait for it, so
//   they may be called from any thread, `finished` included.
// - The worker thread blocks SIGPIPE and SIGXFSZ for itself, so that a write past the file size
//   limit fails with EFBIG instead of ending the process.
class SessionWorker {
 public:
  struct Settings {
    std::chrono::milliseconds idleTimeout;
    long maximumRedirects;
    FileRead::ReadFunction fileRead = {};  // none: read(2)
  };
  // Must return soon and must not call back into the worker's destructor.
  using Finished = std::function<void(std::uint64_t id, DownloadOutcome outcome)>;

  SessionWorker(Settings settings, Finished finished);
  // Ends every job not yet finished as cancelled, reporting each, then joins the thread. Must
  // not run on the worker thread.
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  void start(TransferJob job);
  // Ends the job `id` as cancelled unless it has finished; ids the worker does not hold (any
  // more) are ignored. A cancel queued after the job's `start` always finds it.
  void cancel(std::uint64_t id);

 private:
  void run();
  void wake();
  // Ends the running transfer or file read `id` early with the URL error `code`; an id it does
  // not hold is ignored.
  void end(std::uint64_t id, UrlErrorCode code);
  // Ends every running transfer and file read with `code`.
  void endAll(UrlErrorCode code);
  void startJobs(std::vector<TransferJob>& jobs);
  void collectFinished();
  // Moves one piece of every file being read; reports the reads that ended.
  void readFilePieces();
  // Ends the transfers that heard nothing for the idle time-out; the time until the next may.
  std::chrono::milliseconds endIdleTransfers();

  const Settings settings_;
  const Finished finished_;
  CURLM* multi_;  // owned; null only when libcurl could not make one (every job then fails)

  std::mutex mutex_;
  std::condition_variable commandsArrived_;  // used only without a multi handle
  std::vector<TransferJob> starts_;
  std::vector<std::uint64_t> cancels_;
  bool stopping_ = false;

  // The worker thread's own: the running transfers and file reads, and the buffer that every
  // piece of a file passes through (made on the first file URL).
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<FileRead> fileReads_;
  std::vector<char> pieceBuffer_;

  std::thread thread_;
};

}  // namespace platform
