#include "macos/domainctl/DownloadedBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace domainctl {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// O_NOFOLLOW: a folder that became a symbolic link since it was listed is not walked into.
UniqueDir openFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return UniqueDir(dir);
}

}  // namespace

std::int64_t downloadedBytes(const std::filesystem::path& folder) {
  std::int64_t sum = 0;
  // Folders still to list, by full path: one descriptor is open at a time, however deep the tree.
  std::vector<std::string> pending{folder.string()};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const UniqueDir dir = openFolder(path);
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // The listing's type spares a stat for folders and for what never counts (links, devices,
      // sockets, pipes); only regular files, and entries of unknown type, need their metadata.
      const unsigned char type = entry->d_type;
      if (type == DT_DIR) {
        pending.push_back(path + "/" + name);
        continue;
      }
      if (type != DT_REG && type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        sum += static_cast<std::int64_t>(st.st_blocks) * 512;
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(path + "/" + name);
      }
    }
  }
  return sum;
}

}  // namespace domainctl
