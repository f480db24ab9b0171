#pragma once

// The app group that the extension shares with the host app: its container holds the host app's
// socket, the staged uploads and the enumeration state.

#include <filesystem>
#include <optional>

#include "platform/error/Error.h"

namespace vessamoor {

inline constexpr const char* kAppGroupIdentifier = "T4KQ8W2NXE.group.io.vessamoor.desktop";

// The group's container, looked up anew on every call (nothing is cached); none when the
// platform gives no container. Any thread.
std::optional<std::filesystem::path> appGroupContainer();

// Creates `folder` with any missing parents and default attributes; an existing folder is used as
// it is. The file system's error when a folder cannot be made or something else stands there.
[[nodiscard]] std::optional<platform::Error> makeFolders(const std::filesystem::path& folder);

}  // namespace vessamoor
