#include "macos/VessamoorProvider/internal/AppGroup.h"

#include <cerrno>

#include "platform/appgroup/AppGroupContainer.h"
#include "platform/fd/Folders.h"

namespace vessamoor {

std::optional<std::filesystem::path> appGroupContainer() {
  return platform::appGroupContainerPath(kAppGroupIdentifier);
}

std::optional<platform::Error> makeFolders(const std::filesystem::path& folder) {
  // Default attributes: what the process's umask leaves of rwx for everyone.
  if (platform::makeFolders(folder, 0777)) return std::nullopt;
  return platform::Error::posix(errno);
}

}  // namespace vessamoor
