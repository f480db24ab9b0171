#pragma once

#include <filesystem>

#include "platform/fd/UniqueFd.h"

namespace platform {

// Opens `path` read-only when it names a regular file (symbolic links followed), for callers
// that read a file named from outside. What is not a regular file is refused on its type alone,
// before any open: opening some devices acts on them (a tape rewinds, a watchdog arms) and a
// FIFO would wait for a writer. A folder gives EISDIR, any other kind (FIFO, device, socket)
// EINVAL, a path that cannot be looked up its errno. The type is looked at once more on the
// descriptor, which is opened non-blocking, so that a file swapped for another kind in between
// is refused too and never waited on. The descriptor returned blocks again, as a regular file's
// reads do anyway. None, with errno set, on failure. Any thread.
[[nodiscard]] UniqueFd openRegularFile(const std::filesystem::path& path);

}  // namespace platform
