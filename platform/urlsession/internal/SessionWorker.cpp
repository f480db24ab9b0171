#include "platform/urlsession/internal/SessionWorker.h"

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

// A thread's name after the session's `label` ("platform.urlsession"): its last part with
// `suffix` ("urlsession-io"), cut from the front to the 15 bytes that Linux keeps.
std::string threadName(const std::string& label, const std::string& suffix) {
  const auto dot = label.rfind('.');
  std::string name = (dot == std::string::npos ? label : label.substr(dot + 1)) + suffix;
  constexpr std::size_t kKept = 15;
  return name.size() > kKept ? name.substr(name.size() - kKept) : name;
}

}  // namespace

struct SessionWorker::Inbox {
  // Wakes the worker. Under `mutex`, while `open`.
  void wake() {
    if (multi != nullptr) {
      curl_multi_wakeup(multi);
    } else {
      arrived.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable arrived;  // used only without a multi handle
  CURLM* multi = nullptr;
  bool open = true;  // false once the worker thread has ended
  bool stopping = false;
  std::vector<TransferJob> starts;
  std::vector<std::uint64_t> cancels;
  std::vector<FileRead::End> readEnds;
};

SessionWorker::SessionWorker(Settings settings, Finished finished)
    : settings_(std::move(settings)),
      finished_(std::move(finished)),
      multi_((initialiseLibcurl(), curl_multi_init())),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->multi = multi_;
  thread_ = std::thread([this] { run(); });
}

SessionWorker::~SessionWorker() {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->stopping = true;
    inbox_->wake();
  }
  thread_.join();
  std::vector<FileRead::End> dropped;
  {
    // File reads that end from now on have nobody to report to: their ends are dropped.
    std::lock_guard lock(inbox_->mutex);
    inbox_->open = false;
    inbox_->multi = nullptr;
    dropped.swap(inbox_->readEnds);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void SessionWorker::start(TransferJob job) {
  std::lock_guard lock(inbox_->mutex);
  inbox_->starts.push_back(std::move(job));
  inbox_->wake();
}

void SessionWorker::cancel(std::uint64_t id) {
  std::lock_guard lock(inbox_->mutex);
  inbox_->cancels.push_back(id);
  inbox_->wake();
}

void SessionWorker::run() {
  pthread_setname_np(pthread_self(), threadName(settings_.label, "-io").c_str());
  blockWriteSignals();
  for (;;) {
    std::vector<TransferJob> starts;
    std::vector<std::uint64_t> cancels;
    std::vector<FileRead::End> readEnds;
    bool stopping;
    {
      std::unique_lock lock(inbox_->mutex);
      if (multi_ == nullptr) {
        inbox_->arrived.wait(lock, [this] { return inbox_->stopping || !inbox_->starts.empty(); });
      }
      starts.swap(inbox_->starts);
      cancels.swap(inbox_->cancels);
      readEnds.swap(inbox_->readEnds);
      stopping = inbox_->stopping;
    }
    // Starts first: a cancel taken in the same round was queued after its job's start.
    startJobs(starts);
    collectFileReads(readEnds);
    for (std::uint64_t id : cancels) end(id, UrlErrorCode::cancelled);
    if (stopping) {
      endAll(UrlErrorCode::cancelled);
      return;
    }
    if (multi_ == nullptr) continue;

    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    collectFinished();
    const auto wait = std::min(endIdleTransfers(), kLongestWait);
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
      // The read's end comes back through the inbox, or is dropped once the worker has gone.
      auto ended = [inbox = inbox_](FileRead::End readEnd) {
        std::lock_guard lock(inbox->mutex);
        if (!inbox->open) return;
        inbox->readEnds.push_back(std::move(readEnd));
        inbox->wake();
      };
      auto started = FileRead::start(std::move(job), settings_.fileRead, std::move(ended),
                                     threadName(settings_.label, "-file"));
      if (auto* outcome = std::get_if<DownloadOutcome>(&started)) {
        finished_(id, std::move(*outcome));
      } else {
        fileReads_.push_back(std::move(std::get<FileRead>(started)));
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

void SessionWorker::collectFileReads(std::vector<FileRead::End>& ends) {
  for (auto& readEnd : ends) {
    const std::uint64_t id = readEnd.id;
    auto it = std::find_if(fileReads_.begin(), fileReads_.end(),
                           [id](const FileRead& read) { return read.id() == id; });
    // Given up on already (cancelled, idle): reported then; what it read goes with `readEnd`.
    if (it == fileReads_.end()) continue;
    FileRead read = std::move(*it);
    fileReads_.erase(it);
    finished_(id, read.finish(std::move(readEnd)));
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
  auto look = [&](std::uint64_t id, Clock::time_point lastActivity) {
    const auto due = lastActivity + settings_.idleTimeout;
    if (due <= now) {
      idle.push_back(id);
    } else {
      next = std::min(next, due);
    }
  };
  for (const auto& transfer : transfers_) look(transfer->id(), transfer->lastActivity());
  for (const auto& read : fileReads_) look(read.id(), read.lastActivity());
  for (std::uint64_t id : idle) {
    end(id, UrlErrorCode::timedOut);
  }
  if (next == Clock::time_point::max()) return kLongestWait;
  // Rounded up, so that the thread never wakes just before the deadline and spins.
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

}  // namespace platform
