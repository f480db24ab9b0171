#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The folder that holds every app group container:
// $APP_GROUP_CONTAINERS_DIR, else $XDG_DATA_HOME/group-containers, else
// $HOME/.local/share/group-containers (each variable only when set and not empty).
// Empty when no root can be formed. Reads the environment on every call.
std::optional<std::filesystem::path> appGroupContainersRoot();

// The absolute path of the container of `groupIdentifier`, created (mode 0700, parents as needed)
// when missing. None when the identifier is not a safe single path component (empty, ".", "..",
// holding "/" or a NUL byte), when no root can be formed, or when the folder cannot be created or
// is not a folder. Thread-safe; depends on nothing but the C++ runtime.
std::optional<std::filesystem::path> appGroupContainerPath(std::string_view groupIdentifier);

}  // namespace platform
