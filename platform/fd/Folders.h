#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform {

// mkdir -p: creates `path` and every missing folder above it with `mode` (less the umask).
// True when `path` ends up a folder, whoever made it: a folder that another process creates
// meanwhile counts. False, with errno set, when a folder cannot be made or something that is no
// folder stands in the way (ENOTDIR). Symbolic links to folders are followed. Any thread.
[[nodiscard]] bool makeFolders(const std::filesystem::path& path, mode_t mode);

}  // namespace platform
