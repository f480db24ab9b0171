#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "platform/fd/UniqueFd.h"
#include "platform/urlsession/DownloadOutcome.h"
#include "platform/urlsession/TaskFile.h"
#include "platform/urlsession/TransferJob.h"
#include "platform/urlsession/UrlError.h"

namespace platform {

// Internal to the session: the load of a file URL into the task's file. The file is opened once
// and must be a regular file: anything else (a folder, a FIFO, a device, a socket) fails at
// once, before a byte is read. It is then read from that very descriptor, never opened again by
// name, one piece per `readPiece`: the worker reads a piece of each file between its other
// transfers' turns, so that no file, however large, holds up the others or a cancel.
//
// Belongs to the session's worker thread. Movable, not copyable. The task's file is removed
// unless the read ends in success; a successful read hands the file on through its outcome.
class FileRead {
 public:
  // What reads the file: read(2), or a test's stand-in for it (see
  // `UrlSession::Configuration::fileReadForTests`).
  using ReadFunction = std::function<ssize_t(int file, std::span<char> buffer)>;

  // The most that one piece moves; the worker's buffer holds this much.
  static constexpr std::size_t kPieceBytes = 512 * 1024;

  // Checks the URL, opens its file and makes the task's file; when any of that fails, the
  // outcome to complete with instead (and nothing is left behind). The progress's total is the
  // file's size from here on.
  static std::variant<FileRead, DownloadOutcome> open(TransferJob job);

  std::uint64_t id() const { return job_.id; }

  // Moves the next piece (at most `buffer`'s size) from the file into the task's file and counts
  // it in the progress; the outcome once the whole file is read (the end being where read(2)
  // finds it, not the size seen at the start) or a read or write failed, else none.
  std::optional<DownloadOutcome> readPiece(std::span<char> buffer, const ReadFunction& read);
  // Ends the read early (cancelled, the session ending): the task's file is removed and the URL
  // error `code` reported.
  DownloadOutcome abandon(UrlErrorCode code);

 private:
  FileRead(TransferJob job, UniqueFd source, TaskFile file, std::int64_t size)
      : job_(std::move(job)), source_(std::move(source)), file_(std::move(file)), size_(size) {}

  // The read failed with the URL error `code`, with `errnoValue` behind it.
  DownloadOutcome fail(UrlErrorCode code, int errnoValue);

  TransferJob job_;
  UniqueFd source_;
  TaskFile file_;
  std::int64_t size_;  // as the file's status told at the start
  std::int64_t written_ = 0;
};

}  // namespace platform
