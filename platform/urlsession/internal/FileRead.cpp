#include "platform/urlsession/internal/FileRead.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd/RegularFile.h"
#include "platform/fd/UniqueFd.h"
#include "platform/thread/DetachedThread.h"
#include "platform/urlsession/internal/TaskFile.h"

namespace platform {
namespace {

bool isLocalHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host.empty() || host == "localhost";
}

// The URL error for a file that `openRegularFile` refused with `error`.
UrlErrorCode openFailureCode(int error) {
  switch (error) {
    case EISDIR:
      return UrlErrorCode::fileIsDirectory;
    case EACCES:
    case EPERM:
      return UrlErrorCode::noPermissionsToReadFile;
    case EINVAL:  // a FIFO, a device or a socket: nothing that a load could read to its end
      return UrlErrorCode::resourceUnavailable;
    default:
      return UrlErrorCode::fileDoesNotExist;
  }
}

}  // namespace

// What the worker and the read's thread share. The flag and the name under the mutex: once
// `abandoned` is set, the thread touches neither the progress nor the worker again.
struct FileRead::Shared {
  std::mutex mutex;
  bool abandoned = false;
  // The task file's name, where it is named from the start.
  std::optional<TaskFileName> name;
  std::shared_ptr<TaskFileNames> names;  // where that name is recorded
  std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};

  bool isAbandoned() {
    std::lock_guard lock(mutex);
    return abandoned;
  }
  void moved() { lastActivity = Clock::now().time_since_epoch().count(); }
};

namespace {

// The read's thread: everything that may wait on the file, from the open to the end.
class ReadThread {
 public:
  ReadThread(TransferJob job, std::string path, TaskFile file,
             std::shared_ptr<FileRead::Shared> shared, FileRead::ReadFunction read,
             FileRead::Ended ended)
      : job_(std::move(job)),
        path_(std::move(path)),
        file_(std::move(file)),
        shared_(std::move(shared)),
        read_(std::move(read)),
        ended_(std::move(ended)) {}

  void run();

 private:
  // Hands `outcome` on, unless the worker gave up on the read: it has answered for it.
  void handOn(DownloadOutcome outcome, std::int64_t bytes) {
    if (shared_->isAbandoned()) return;
    ended_(FileRead::End{job_.id, std::move(outcome), bytes});
  }
  void fail(UrlErrorCode code, int errnoValue) {
    file_.discard();
    handOn(DownloadOutcome::failure(urlError(code, job_.url.string(), Error::posix(errnoValue))),
           0);
  }
  ssize_t readPiece(int file, std::span<char> buffer) {
    ssize_t got;
    do {
      got = read_ ? read_(file, buffer) : ::read(file, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    return got;
  }

  TransferJob job_;
  std::string path_;
  TaskFile file_;
  std::shared_ptr<FileRead::Shared> shared_;
  FileRead::ReadFunction read_;
  FileRead::Ended ended_;
};

void ReadThread::run() {
  UniqueFd source = openRegularFile(path_);
  struct stat status {};
  if (!source || ::fstat(source.get(), &status) != 0) {
    const int error = errno;
    return fail(openFailureCode(error), error);
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->abandoned) return;
    job_.progress.setTotalUnitCount(status.st_size);
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(FileRead::kPieceBytes);
  std::int64_t written = 0;
  for (;;) {
    const ssize_t got = readPiece(source.get(), {buffer.get(), FileRead::kPieceBytes});
    if (got < 0) return fail(UrlErrorCode::resourceUnavailable, errno);
    if (got == 0) break;
    if (const int error =
            file_.write(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        error != 0) {
      return fail(UrlErrorCode::cannotWriteToFile, error);
    }
    written += got;
    std::lock_guard lock(shared_->mutex);
    if (shared_->abandoned) return;
    shared_->moved();
    job_.progress.setCompletedUnitCount(written);
  }
  source.close();
  DownloadOutcome outcome;
  outcome.file = std::move(file_);
  outcome.response = UrlResponse{.url = job_.url.string(), .expectedContentLength = status.st_size};
  handOn(std::move(outcome), written);
}

}  // namespace

std::variant<FileRead, DownloadOutcome> FileRead::start(TransferJob job, ReadFunction read,
                                                        Ended ended, std::string threadName) {
  const Url& url = job.url;
  // Another machine's file is no file of ours.
  if (!isLocalHost(url.host())) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::badUrl, url.string()));
  }
  // A relative path ("file:name") would be looked up from the working folder.
  if (!url.path().empty() && !url.path().starts_with('/')) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::unsupportedUrl, url.string()));
  }
  auto path = percentDecode(url.path());
  if (!path || path->empty()) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::badUrl, url.string()));
  }
  // Made here, not on the read's thread, so that its name (where it has one from the start) is
  // known before the read can be given up on.
  auto made = TaskFile::make(job.directory, job.names);
  if (const int* error = std::get_if<int>(&made)) {
    return DownloadOutcome::failure(
        urlError(UrlErrorCode::cannotCreateFile, url.string(), Error::posix(*error)));
  }
  TaskFile file = std::get<TaskFile>(std::move(made));
  auto shared = std::make_shared<Shared>();
  shared->names = job.names;
  shared->name = file.name();
  FileRead handle(job.id, job.url, job.progress, shared);
  auto thread = std::make_shared<ReadThread>(std::move(job), std::move(*path), std::move(file),
                                             std::move(shared), std::move(read), std::move(ended));
  bool started = true;
  runOnNewThread(
      [thread, threadName = std::move(threadName)] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        thread->run();
      },
      [&] { started = false; });
  if (!started) {
    // Out of threads or memory: reading here would hold up the worker.
    return DownloadOutcome::failure(
        urlError(UrlErrorCode::resourceUnavailable, handle.url_.string(), Error::posix(EAGAIN)));
  }
  return handle;
}

FileRead::Clock::time_point FileRead::lastActivity() const {
  return Clock::time_point(Clock::duration(shared_->lastActivity.load()));
}

DownloadOutcome FileRead::finish(End end) {
  if (end.outcome.file) {
    // A finished load is a finished progress, an empty file too (one unit of one).
    const std::int64_t units = std::max<std::int64_t>(end.bytes, 1);
    progress_.setTotalUnitCount(units);
    progress_.setCompletedUnitCount(units);
  }
  return std::move(end.outcome);
}

DownloadOutcome FileRead::abandon(UrlErrorCode code) {
  std::optional<TaskFileName> name;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    name = shared_->name;
  }
  // The thread may hold the file for long yet: its name goes now, before the answer.
  if (name) shared_->names->remove(*name);
  return DownloadOutcome::failure(urlError(code, url_.string()));
}

}  // namespace platform
