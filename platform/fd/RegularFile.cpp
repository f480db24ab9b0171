/*
 * Opens a regular file read-only after checking its type by path, checks it again on the
 * non-blocking descriptor, then makes the descriptor block again; any refusal closes it and
 * returns none with errno set.
 */
#include "platform/fd/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

// 0 for a regular file, else the error that refuses the kind `mode` names.
int refusal(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

UniqueFd openRegularFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return UniqueFd();
  if (const int error = refusal(status.st_mode); error != 0) {
    errno = error;
    return UniqueFd();
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return file;
  int error = ::fstat(file.get(), &status) == 0 ? refusal(status.st_mode) : errno;
  if (error == 0) {
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return file;
  // Closing may change errno, so the saved error is put back after it.
  file.close();
  errno = error;
  return file;
}

}  // namespace platform
