#include "platform/urlsession/FileRead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd/RegularFile.h"

namespace platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The file-system path of a file URL's (already validated) path; none when it holds a NUL.
std::optional<std::string> filePath(const std::string& escaped) {
  std::string path;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      const char c = static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
      if (c == '\0') return std::nullopt;
      path += c;
      i += 2;
    } else {
      path += escaped[i];
    }
  }
  return path;
}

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

std::variant<FileRead, DownloadOutcome> FileRead::open(TransferJob job) {
  const Url& url = job.url;
  // Another machine's file is no file of ours.
  if (!isLocalHost(url.host())) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::badUrl, url.string()));
  }
  // A relative path ("file:name") would be looked up from the working folder.
  if (!url.path().empty() && !url.path().starts_with('/')) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::unsupportedUrl, url.string()));
  }
  const auto path = filePath(url.path());
  if (!path || path->empty()) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::badUrl, url.string()));
  }
  UniqueFd source = openRegularFile(*path);
  struct stat status {};
  if (!source || ::fstat(source.get(), &status) != 0) {
    const int error = errno;
    return DownloadOutcome::failure(
        urlError(openFailureCode(error), url.string(), Error::posix(error)));
  }
  auto made = TaskFile::make(job.directory, job.names);
  if (const int* error = std::get_if<int>(&made)) {
    return DownloadOutcome::failure(
        urlError(UrlErrorCode::cannotCreateFile, url.string(), Error::posix(*error)));
  }
  job.progress.setTotalUnitCount(status.st_size);
  return FileRead(std::move(job), std::move(source), std::move(std::get<TaskFile>(made)),
                  status.st_size);
}

std::optional<DownloadOutcome> FileRead::readPiece(std::span<char> buffer,
                                                   const ReadFunction& read) {
  ssize_t got;
  do {
    got = read ? read(source_.get(), buffer) : ::read(source_.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(UrlErrorCode::resourceUnavailable, errno);
  if (got > 0) {
    if (const int error =
            file_.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        error != 0) {
      return fail(UrlErrorCode::cannotWriteToFile, error);
    }
    written_ += got;
    job_.progress.setCompletedUnitCount(written_);
    return std::nullopt;
  }
  source_.close();
  // A finished load is a finished progress, an empty file too (one unit of one).
  const std::int64_t units = std::max<std::int64_t>(written_, 1);
  job_.progress.setTotalUnitCount(units);
  job_.progress.setCompletedUnitCount(units);
  DownloadOutcome outcome;
  outcome.file = std::move(file_);
  outcome.response = UrlResponse{.url = job_.url.string(), .expectedContentLength = size_};
  return outcome;
}

DownloadOutcome FileRead::abandon(UrlErrorCode code) {
  source_.close();
  file_.discard();
  return DownloadOutcome::failure(urlError(code, job_.url.string()));
}

DownloadOutcome FileRead::fail(UrlErrorCode code, int errnoValue) {
  source_.close();
  file_.discard();
  return DownloadOutcome::failure(urlError(code, job_.url.string(), Error::posix(errnoValue)));
}

}  // namespace platform
