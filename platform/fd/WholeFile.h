#pragma once

// Reading a whole file into memory: the one whole-file read, for files named from outside.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace platform {

// What readWholeFile read. Plain value.
struct WholeFile {
  // The file's bytes; empty on failure.
  std::string bytes;
  // 0 when `bytes` holds the whole file, else the errno of the failure.
  int error = 0;
};

// Reads the whole of the regular file at `path` (symbolic links followed). It is opened with
// openRegularFile, so that what is no regular file is refused on its type and never waited on:
// EISDIR for a folder, EINVAL for a FIFO, a device or a socket. A path that cannot be looked up
// or opened gives its errno (ENOENT when nothing is there), a failed read its errno. A file of
// more than `maxBytes` gives EFBIG, refused on its size before anything is reserved for it, and
// also when it grows past that while it is read: a file is read to its end, whatever its size
// said at the open. `spareCapacity` more bytes are reserved beyond the size at the open, for a
// parser that reads past the end of its input. Throws std::bad_alloc when memory runs out. Any
// thread.
[[nodiscard]] WholeFile readWholeFile(
    const std::filesystem::path& path,
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max(), std::size_t spareCapacity = 0);

}  // namespace platform
