#pragma once

#include <filesystem>

#include "platform/fd/UniqueFd.h"

namespace platform {

// Opens `path` read-only when it names a regular file (symbolic links followed), for callers
// that read a file named from outside. The open never waits: a FIFO that nobody writes or a
// device that would block is opened non-blocking, looked at and refused. A folder gives EISDIR,
// any other kind of file that is not regular (FIFO, device) EINVAL, a failed open its errno
// (a socket ENXIO); none of them is read. The descriptor returned blocks again, as a regular
// file's reads do anyway. None, with errno set, on failure. Any thread.
[[nodiscard]] UniqueFd openRegularFile(const std::filesystem::path& path);

}  // namespace platform
