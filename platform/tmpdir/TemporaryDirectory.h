#pragma once

#include <filesystem>

namespace platform {

// The process's temporary directory: `TMPDIR` when it is set and not empty, else /tmp, made
// absolute against the current directory. Files that are later renamed into place belong here,
// so that the rename stays within one file system. Reads the environment on every call; the
// directory itself is neither created nor checked.
std::filesystem::path temporaryDirectory();

}  // namespace platform
