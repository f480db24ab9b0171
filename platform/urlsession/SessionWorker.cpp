#include "platform/urlsession/SessionWorker.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread sleeps with nothing to do; commands wake it earlier.
constexpr std::chrono::milliseconds kLongestWait{60'000};

void initialiseLibcurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; blocked, the
// write fails with EFBIG instead. A TLS write to a closed peer may raise SIGPIPE likewise. Both
// are directed at the writing thread, so blocking them here touches no other thread.
void blockWriteSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

SessionWorker::SessionWorker(Settings settings, Finished finished)
    : settings_(settings),
      finished_(std::move(finished)),
      multi_((initialiseLibcurl(), curl_multi_init())) {
  thread_ = std::thread([this] { run(); });
}

SessionWorker::~SessionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void SessionWorker::start(TransferJob job) {
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(job));
  }
  wake();
}

void SessionWorker::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    cancels_.push_back(id);
  }
  wake();
}

void SessionWorker::wake() {
  if (multi_ != nullptr) {
    curl_multi_wakeup(multi_);
  } else {
    std::lock_guard lock(mutex_);
    commandsArrived_.notify_one();
  }
}

void SessionWorker::run() {
  blockWriteSignals();
  for (;;) {
    std::vector<TransferJob> starts;
    std::vector<std::uint64_t> cancels;
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      if (multi_ == nullptr) {
        commandsArrived_.wait(lock, [this] { return stopping_ || !starts_.empty(); });
      }
      starts.swap(starts_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    // Starts first: a cancel taken in the same round was queued after its job's start.
    startJobs(starts);
    for (std::uint64_t id : cancels) end(id, UrlErrorCode::cancelled);
    if (stopping) {
      endAll(UrlErrorCode::cancelled);
      return;
    }
    if (multi_ == nullptr) continue;

    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    collectFinished();
    readFilePieces();
    auto wait = std::min(endIdleTransfers(), kLongestWait);
    // While files are read, the poll only looks at what else is ready: the next piece, and the
    // commands that came meanwhile, follow at once.
    if (!fileReads_.empty()) wait = std::chrono::milliseconds(0);
    if (performed != CURLM_OK ||
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      // The multi handle cannot go on (out of memory, a broken poll): no transfer would move
      // again, so none is left waiting for its time-out.
      endAll(UrlErrorCode::unknown);
    }
  }
}

void SessionWorker::startJobs(std::vector<TransferJob>& jobs) {
  for (auto& job : jobs) {
    const std::uint64_t id = job.id;
    if (multi_ == nullptr) {
      finished_(id, DownloadOutcome::failure(urlError(UrlErrorCode::unknown, job.url.string())));
      continue;
    }
    if (job.url.scheme() == "file") {
      auto opened = FileRead::open(std::move(job));
      if (auto* outcome = std::get_if<DownloadOutcome>(&opened)) {
        finished_(id, std::move(*outcome));
      } else {
        fileReads_.push_back(std::move(std::get<FileRead>(opened)));
      }
      continue;
    }
    auto opened = Transfer::open(std::move(job), settings_.maximumRedirects);
    if (auto* outcome = std::get_if<DownloadOutcome>(&opened)) {
      finished_(id, std::move(*outcome));
      continue;
    }
    auto transfer = std::move(std::get<std::unique_ptr<Transfer>>(opened));
    if (curl_multi_add_handle(multi_, transfer->handle()) != CURLM_OK) {
      finished_(id, transfer->abandon(UrlErrorCode::unknown));
      continue;
    }
    transfers_.push_back(std::move(transfer));
  }
}

void SessionWorker::end(std::uint64_t id, UrlErrorCode code) {
  if (auto it = std::find_if(fileReads_.begin(), fileReads_.end(),
                             [id](const FileRead& read) { return read.id() == id; });
      it != fileReads_.end()) {
    FileRead read = std::move(*it);
    fileReads_.erase(it);
    finished_(id, read.abandon(code));
    return;
  }
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [id](const auto& transfer) { return transfer->id() == id; });
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(*it);
  transfers_.erase(it);
  // Taken out before it is done, the handle's connection is closed, not kept for reuse.
  curl_multi_remove_handle(multi_, transfer->handle());
  finished_(id, transfer->abandon(code));
}

void SessionWorker::endAll(UrlErrorCode code) {
  while (!fileReads_.empty()) end(fileReads_.front().id(), code);
  while (!transfers_.empty()) end(transfers_.front()->id(), code);
}

void SessionWorker::readFilePieces() {
  if (fileReads_.empty()) return;
  if (pieceBuffer_.empty()) pieceBuffer_.resize(FileRead::kPieceBytes);
  for (std::size_t i = 0; i < fileReads_.size();) {
    auto outcome = fileReads_[i].readPiece(pieceBuffer_, settings_.fileRead);
    if (!outcome) {
      ++i;
      continue;
    }
    const std::uint64_t id = fileReads_[i].id();
    fileReads_.erase(fileReads_.begin() + static_cast<std::ptrdiff_t>(i));
    finished_(id, std::move(*outcome));
  }
}

void SessionWorker::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle: read it first.
    CURL* handle = message->easy_handle;
    const CURLcode result = message->data.result;
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [handle](const auto& transfer) { return transfer->handle() == handle; });
    curl_multi_remove_handle(multi_, handle);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> transfer = std::move(*it);
    transfers_.erase(it);
    finished_(transfer->id(), transfer->finish(result));
  }
}

std::chrono::milliseconds SessionWorker::endIdleTransfers() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> idle;
  auto next = Clock::time_point::max();
  for (const auto& transfer : transfers_) {
    const auto due = transfer->lastActivity() + settings_.idleTimeout;
    if (due <= now) {
      idle.push_back(transfer->id());
    } else {
      next = std::min(next, due);
    }
  }
  for (std::uint64_t id : idle) {
    end(id, UrlErrorCode::timedOut);
  }
  if (next == Clock::time_point::max()) return kLongestWait;
  // Rounded up, so that the thread never wakes just before the deadline and spins.
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

}  // namespace platform
