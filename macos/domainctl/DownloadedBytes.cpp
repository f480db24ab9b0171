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

// Every folder is opened from its parent's descriptor, never by a path: a folder swapped for a
// symbolic link during the walk (at any depth) is not walked into.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A listed folder whose subfolders are still to walk; its descriptor stays open for them.
struct Folder {
  platform::UniqueFd fd;
  std::vector<std::string> subfolders;
};

struct Walk {
  std::int64_t sum = 0;
  // The folders from the start down to the one being walked that still have subfolders to walk,
  // each with its descriptor open.
  std::vector<Folder> chain;
  alignas(dirent64) char buffer[kListingBufferSize];

  void enter(platform::UniqueFd folder);
  void take(Folder& folder, const dirent64& entry);
};

// Lists `folder`, counting its files, and puts it at the end of the chain for its subfolders.
void Walk::enter(platform::UniqueFd fd) {
  if (!fd) return;
  Folder folder{std::move(fd), {}};
  // The listing call itself: the directory stream functions would spend a stat and two fcntl
  // calls per folder on what is already known here.
  for (;;) {
    const ssize_t n = ::getdents64(folder.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a folder that cannot be read further: leave the rest out
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      take(folder, *entry);
    }
  }
  if (!folder.subfolders.empty()) chain.push_back(std::move(folder));
}

void Walk::take(Folder& folder, const dirent64& entry) {
  const char* name = entry.d_name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
  // The listing's type spares a stat for folders and for what never counts (links, devices,
  // sockets, pipes); only regular files, and entries of unknown type, need their metadata.
  if (entry.d_type == DT_DIR) {
    folder.subfolders.emplace_back(name);
    return;
  }
  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return;
  struct stat st {};
  if (::fstatat(folder.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    sum += static_cast<std::int64_t>(st.st_blocks) * 512;
  } else if (S_ISDIR(st.st_mode)) {
    folder.subfolders.emplace_back(name);
  }
}

}  // namespace

std::int64_t downloadedBytes(const std::filesystem::path& folder) {
  // On the heap: the listing buffer is too big for the stack of a small program.
  auto walk = std::make_unique<Walk>();
  walk->enter(platform::UniqueFd(::open(folder.c_str(), kFolderFlags)));
  while (!walk->chain.empty()) {
    Folder& parent = walk->chain.back();
    if (parent.subfolders.empty()) {
      walk->chain.pop_back();
      continue;
    }
    const std::string name = std::move(parent.subfolders.back());
    parent.subfolders.pop_back();
    platform::UniqueFd child(::openat(parent.fd.get(), name.c_str(), kFolderFlags));
    // Done with a folder once its last subfolder is open: a chain of lone subfolders, however
    // deep, holds few descriptors.
    if (parent.subfolders.empty()) walk->chain.pop_back();
    walk->enter(std::move(child));
  }
  return walk->sum;
}

}  // namespace domainctl
