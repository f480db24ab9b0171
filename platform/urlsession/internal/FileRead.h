#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "platform/progress/Progress.h"
#include "platform/urlsession/Url.h"
#include "platform/urlsession/UrlError.h"
#include "platform/urlsession/internal/DownloadOutcome.h"
#include "platform/urlsession/internal/TransferJob.h"

namespace platform {

// Internal to the session: the load of a file URL, on a thread of its own, so that a file that
// stalls (a network file system, FUSE, a disk waking up) holds up nothing but itself: the worker
// never waits on that thread. The worker makes the task's file; the thread opens the file, which
// must be a regular file (anything else fails at once, before a byte is read), reads from that
// very descriptor a piece at a time until read(2) finds the end (not the size seen at the
// start), and hands the outcome to `ended`.
//
// The worker keeps the `FileRead` and may give up on the read at any time (`abandon`: a cancel,
// the idle time-out, the session's end). The task's file then loses any name it has at once, the
// progress counts nothing more, and the thread stops after the read(2) it is in, throwing away
// what it read; it calls `ended` no more. An end handed on just before is the worker's to drop.
//
// Movable, not copyable; its calls belong to the worker thread. The thread may outlive the
// worker and the session: it holds what it uses.
class FileRead {
 public:
  using Clock = std::chrono::steady_clock;
  // What reads the file: read(2), or a test's stand-in for it (see
  // `UrlSession::Configuration::fileReadForTests`).
  using ReadFunction = std::function<ssize_t(int file, std::span<char> buffer)>;
  // How a read ended, as its thread hands it on: the outcome, and the bytes it read.
  struct End {
    std::uint64_t id = 0;
    DownloadOutcome outcome;
    std::int64_t bytes = 0;
  };
  // Called on the read's thread, at most once.
  using Ended = std::function<void(End end)>;

  // The most that one read(2) moves; each read's thread has a buffer of this size.
  static constexpr std::size_t kPieceBytes = 128 * 1024;

  // Checks the URL, makes the task's file and starts the read on a thread of its own, named
  // `threadName`; the outcome to complete with at once instead, when the URL names no file of
  // this machine, no task file can be made or no thread can start (nothing is left behind). The
  // progress's total is the file's size once it is open.
  static std::variant<FileRead, DownloadOutcome> start(TransferJob job, ReadFunction read,
                                                       Ended ended, std::string threadName);

  std::uint64_t id() const { return id_; }
  // When the read began or last read a piece.
  Clock::time_point lastActivity() const;

  // The outcome to report for the end its thread handed on; a success's progress is finished
  // here, on the worker, so that it never shows finished for a read given up on first.
  DownloadOutcome finish(End end);
  // Gives up on the read (see above); the outcome to report, the URL error `code`.
  DownloadOutcome abandon(UrlErrorCode code);

  // What the worker and the read's thread share (FileRead.cpp's own).
  struct Shared;

 private:
  FileRead(std::uint64_t id, Url url, Progress progress, std::shared_ptr<Shared> shared)
      : id_(id), url_(std::move(url)), progress_(std::move(progress)), shared_(std::move(shared)) {}

  std::uint64_t id_;
  Url url_;
  Progress progress_;
  std::shared_ptr<Shared> shared_;  // with the read's thread
};

}  // namespace platform
