#pragma once

// Replacing a file's contents as one step.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/Error.h"

namespace platform {

// Whether a replacement waits until the new file and its name are on disk.
enum class FlushToDisk {
  yes,
  // Readers still see the whole old file or the whole new one, but after a system crash the file
  // may be either, or empty. For files that are only a cache of something that can be made
  // again: a flush costs more than writing a big file.
  no,
};

// Replaces `file` with `bytes` so that anyone who opens it sees either the whole old file or the
// whole new one. The bytes go to a new temporary file in the same folder (same file system, so
// that the rename below is atomic), which is flushed to disk (unless `flush` says no) and then
// renamed over `file`. The folder must exist. The new file gets mode 0600.
//
// On failure nothing of the attempt remains: the temporary file is removed and `file`, when it
// existed, is left byte for byte as it was. The error is a POSIX one ("NSPOSIXErrorDomain",
// errno, strerror) of the step that failed. Thread-safe; concurrent writers of one file each
// replace it whole, and the last rename wins.
[[nodiscard]] std::optional<Error> replaceFileAtomically(const std::filesystem::path& file,
                                                         std::string_view bytes,
                                                         FlushToDisk flush = FlushToDisk::yes);

}  // namespace platform
