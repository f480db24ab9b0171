#pragma once

// Waiting for a folder to empty or a file to appear or be written, on the kernel's word (inotify)
// rather than by looking again and again: for what a program does a moment after, or between, the
// answers that a test can wait for.

#include <chrono>
#include <filesystem>

namespace testsupport {

// Waits until `folder` holds nothing, or `timeout` passed; whether it is empty. A folder that
// cannot be read or watched counts as not empty.
[[nodiscard]] bool waitUntilEmpty(const std::filesystem::path& folder,
                                  std::chrono::milliseconds timeout);

// Waits until `file` exists (made or moved into its folder), or `timeout` passed; whether it
// does.
[[nodiscard]] bool waitUntilExists(const std::filesystem::path& file,
                                   std::chrono::milliseconds timeout);

// Waits until `file` holds a byte at least, or `timeout` passed; whether it does. `file` may be a
// link in /proc/<pid>/fd: the watch is then on the open file itself, even one without a name.
[[nodiscard]] bool waitUntilWritten(const std::filesystem::path& file,
                                    std::chrono::milliseconds timeout);

}  // namespace testsupport
