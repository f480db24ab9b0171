#include "platform/appgroup/AppGroupContainer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::optional<std::string> nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool isSafeComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// mkdir -p with mode 0700 for every folder it creates; true when `path` ends up a folder.
bool makeFolders(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const auto parent = path.parent_path();
  if (parent != path && !parent.empty() && !makeFolders(parent)) return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Another process may have created it in the meantime.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  auto container = std::filesystem::absolute(*root / std::string(groupIdentifier), ec);
  if (ec) return std::nullopt;
  container = container.lexically_normal();
  if (!makeFolders(container)) return std::nullopt;
  return container;
}

}  // namespace platform
