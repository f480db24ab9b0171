/*
 * Deletes the downloaded file only when lstat shows the path still names the same device and
 * inode.
 */
#include "platform/urlsession/DownloadOutcome.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void DownloadOutcome::File::removeIfStillThere() const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  if (status.st_dev == device && status.st_ino == inode) ::unlink(path.c_str());
}

}  // namespace platform
