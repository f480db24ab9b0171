#pragma once

// Waiting for a folder to empty, on the kernel's word (inotify) rather than by looking again and
// again: for files that a program removes a moment after the answer that a test waits for.

#include <chrono>
#include <filesystem>

namespace testsupport {

// Waits until `folder` holds nothing, or `timeout` passed; whether it is empty. A folder that
// cannot be read or watched counts as not empty.
[[nodiscard]] bool waitUntilEmpty(const std::filesystem::path& folder,
                                  std::chrono::milliseconds timeout);

}  // namespace testsupport
