#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

namespace platform {

// Internal to the session: a name that a task file has, and the file it names.
struct TaskFileName {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Internal to the session: the names that its task files have in the temporary directory, each
// from the moment it is made until it is removed, so that a program about to end can remove
// them all (`UrlSession::removeTaskFilesForExit`). Names are made and removed under one lock:
// the removal of them all meets no name half made and leaves none behind, and a name made later
// is refused. Thread-safe; shared by a session and its task files, which may outlive it.
class TaskFileNames {
 public:
  using MakeName = std::function<std::variant<TaskFileName, int>()>;

  // Gives a file its name with `makeName` (the file-system call that makes it: the name made, or
  // an errno) under the lock, and records the name. ECANCELED, without calling `makeName`, once
  // the names were removed for the end.
  [[nodiscard]] std::variant<TaskFileName, int> add(const MakeName& makeName);
  // Removes the file `name` when the name is still recorded and still names that very file (one
  // moved away, or replaced by another under that name, is left alone), and forgets it.
  void remove(const TaskFileName& name);
  // Removes every recorded name, as `remove` does, and refuses new ones from now on. Returns
  // once they are gone; a second call finds none.
  void removeAll();
  // Whether `name` is recorded still (not removed, by `remove` or `removeAll`).
  [[nodiscard]] bool isRecorded(const TaskFileName& name);

 private:
  // Unlinks `name` when it still names its file. Under the lock.
  static void unlinkIfStillThere(const TaskFileName& name);

  std::mutex mutex_;
  bool closed_ = false;
  // By the file, which no other name shares while it is recorded.
  std::map<std::pair<dev_t, ino_t>, std::filesystem::path> names_;
};

}  // namespace platform
