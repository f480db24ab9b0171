#pragma once

// Copying a file's contents by the kernel, without passing them through the caller's memory.

#include <filesystem>
#include <optional>

#include "platform/error/Error.h"

namespace platform {

// The ways of copying, from the cheapest to the most general. Each later one takes over where the
// file systems refuse an earlier one, at the offset reached so far.
enum class CopyMethod {
  // A reflink (FICLONE): the copy shares the source's blocks until either is written.
  clone,
  // copy_file_range: the kernel copies, or offloads to the storage.
  copyFileRange,
  // sendfile: the kernel copies through the page cache.
  sendfile,
  // read and write through one bounded buffer of the caller's (128 KiB).
  readWrite,
};

// Copies the contents of the regular file `source` into a new file `destination` (mode 0600),
// made exclusively: an existing file or link there is never opened or changed, and gives
// EEXIST. The source is opened read-only and never changed. Short transfers and EINTR are
// retried; a method the file systems do not offer (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, ...) gives
// way to the next one; the end of the source is always confirmed by read(2), so files whose
// size the file system does not tell (such as those of /proc) copy whole.
//
// Returns none when the copy is whole, else the failing call's error as Error::posix (a source
// that is a folder gives EISDIR, any other kind of non-regular file EINVAL; neither is opened). A
// destination that was made stays as far as it got: the caller decides what becomes of a partial
// copy.
//
// `firstMethod` skips the earlier methods (tests use it to run each one). A write beyond the
// process's RLIMIT_FSIZE also raises SIGXFSZ, which ends the process unless it is ignored.
// Blocking; safe on any thread.
[[nodiscard]] std::optional<Error> copyFileContents(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    CopyMethod firstMethod = CopyMethod::clone);

}  // namespace platform
