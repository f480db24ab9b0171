/*
 * Makes a folder path recursively: missing parents are made first, then the folder itself, and a
 * folder made by someone else meanwhile counts as success.
 */
#include "platform/fd/Folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

bool isFolder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool makeFolders(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const auto parent = path.parent_path();
  // The root is its own parent and a bare relative name has an empty one, so both end the
  // recursion.
  if (parent != path && !parent.empty() && !makeFolders(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made it in the meantime.
  if (errno == EEXIST) {
    if (isFolder(path)) return true;
    errno = ENOTDIR;
  }
  return false;
}

}  // namespace platform
