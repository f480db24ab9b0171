/*
 * Locates the app group containers root from environment variables and creates one group's
 * container folder on demand.
 */
#include "platform/appgroup/AppGroupContainer.h"

#include <cstdlib>
#include <string>

#include "platform/fd/Folders.h"

namespace platform {
namespace {

std::optional<std::string> nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so the next variable in line is tried.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The identifier becomes one path component below the root; ".." or a slash would put the
// container outside it.
bool isSafeComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> appGroupContainersRoot() {
  if (auto dir = nonEmptyVariable("APP_GROUP_CONTAINERS_DIR")) return std::filesystem::path(*dir);
  if (auto data = nonEmptyVariable("XDG_DATA_HOME")) {
    return std::filesystem::path(*data) / "group-containers";
  }
  if (auto home = nonEmptyVariable("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "group-containers";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> appGroupContainerPath(std::string_view groupIdentifier) {
  if (!isSafeComponent(groupIdentifier)) return std::nullopt;
  auto root = appGroupContainersRoot();
  if (!root) return std::nullopt;
  std::error_code ec;
  // A relative root is made absolute against the working directory; lexically_normal then drops
  // "." and ".." segments, so /r/./a/../g becomes /r/g.
  auto container = std::filesystem::absolute(*root / std::string(groupIdentifier), ec);
  if (ec) return std::nullopt;
  container = container.lexically_normal();
  if (!makeFolders(container, 0700)) return std::nullopt;
  return container;
}

}  // namespace platform
