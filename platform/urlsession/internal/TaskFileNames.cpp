/*
 * Records each task file's name in one map under one mutex, keyed by the file's device and inode,
 * so that a name's making, check and removal happen together with its record. `removeAll` unlinks
 * every recorded name and sets `closed_`, after which `add` refuses new ones.
 */
#include "platform/urlsession/internal/TaskFileNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::variant<TaskFileName, int> TaskFileNames::add(const MakeName& makeName) {
  std::lock_guard lock(mutex_);
  if (closed_) return ECANCELED;
  auto made = makeName();
  if (const auto* name = std::get_if<TaskFileName>(&made)) {
    // Should the same file be recorded again, its newer path replaces the older one.
    names_.insert_or_assign({name->device, name->inode}, name->path);
  }
  return made;
}

void TaskFileNames::remove(const TaskFileName& name) {
  std::lock_guard lock(mutex_);
  const auto it = names_.find({name.device, name.inode});
  if (it == names_.end() || it->second != name.path) return;
  unlinkIfStillThere(name);
  names_.erase(it);
}

void TaskFileNames::removeAll() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& [file, path] : names_) unlinkIfStillThere({path, file.first, file.second});
  names_.clear();
}

bool TaskFileNames::isRecorded(const TaskFileName& name) {
  std::lock_guard lock(mutex_);
  const auto it = names_.find({name.device, name.inode});
  return it != names_.end() && it->second == name.path;
}

void TaskFileNames::unlinkIfStillThere(const TaskFileName& name) {
  struct stat status {};
  // lstat, not stat: a symbolic link now at the path is compared as itself and never followed, so
  // its target is never unlinked.
  if (::lstat(name.path.c_str(), &status) != 0) return;
  if (status.st_dev == name.device && status.st_ino == name.inode) ::unlink(name.path.c_str());
}

}  // namespace platform
