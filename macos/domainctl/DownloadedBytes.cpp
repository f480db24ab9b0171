#include "macos/domainctl/DownloadedBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd/UniqueFd.h"

namespace domainctl {
namespace {

// Room for a few hundred entries per call: most folders are listed in one call, plus the one that
// answers "no more".
constexpr size_t kListingBufferSize = 64 * 1024;

struct Walk {
  std::int64_t sum = 0;
  // Folders still to list, by full path: one descriptor is open at a time, however deep the tree.
  std::vector<std::string> pending;
  alignas(dirent64) char buffer[kListingBufferSize];

  void list(const std::string& path);
  void take(int folder, const std::string& path, const dirent64& entry);
};

void Walk::list(const std::string& path) {
  // O_NOFOLLOW: a folder that became a symbolic link since it was listed is not walked into.
  const platform::UniqueFd folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  // The listing call itself: the directory stream functions would spend a stat and two fcntl
  // calls per folder on what is already known here.
  for (;;) {
    const ssize_t n = ::getdents64(folder.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the end, or a folder that cannot be read further: leave the rest out
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      take(folder.get(), path, *entry);
    }
  }
}

void Walk::take(int folder, const std::string& path, const dirent64& entry) {
  const char* name = entry.d_name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
  // The listing's type spares a stat for folders and for what never counts (links, devices,
  // sockets, pipes); only regular files, and entries of unknown type, need their metadata.
  if (entry.d_type == DT_DIR) {
    pending.push_back(path + "/" + name);
    return;
  }
  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    sum += static_cast<std::int64_t>(st.st_blocks) * 512;
  } else if (S_ISDIR(st.st_mode)) {
    pending.push_back(path + "/" + name);
  }
}

}  // namespace

std::int64_t downloadedBytes(const std::filesystem::path& folder) {
  // On the heap: the listing buffer is too big for the stack of a small program.
  auto walk = std::make_unique<Walk>();
  walk->pending.push_back(folder.string());
  while (!walk->pending.empty()) {
    const std::string path = std::move(walk->pending.back());
    walk->pending.pop_back();
    walk->list(path);
  }
  return walk->sum;
}

}  // namespace domainctl
