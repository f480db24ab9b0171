#pragma once

#include <filesystem>
#include <optional>

namespace platform::domains {

// The folder that keeps the user's registered domains: $FILE_PROVIDER_STATE_DIR when set and not
// empty, else $XDG_STATE_HOME/file-provider, else $HOME/.local/state/file-provider, made
// absolute. None when no variable gives one. Nothing is created.
std::optional<std::filesystem::path> stateFolder();

}  // namespace platform::domains
