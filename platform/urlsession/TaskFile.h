#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/fd/UniqueFd.h"

namespace platform {

// Internal to the session: a task file that has been given its name for its completion, and
// the file that name was given to, so that it can be removed afterwards unless it was moved.
struct KeptFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;

  // Removes the file when `path` still names this very file; a file that was moved away, or
  // replaced by another under the same name, is left alone.
  void removeIfStillThere() const;
};

// Internal to the session: the file a task writes its body to, in the temporary directory, mode
// 0600. It is made unnamed (O_TMPFILE), so that however the process ends (killed included)
// a body leaves nothing behind, and gets its name ("download-XXXXXX.tmp") only when `keep`
// hands it on, just before its completion takes it. Where the directory's file system refuses
// unnamed files, it is named from the start, and removed when not kept.
//
// Owned by one thread at a time; movable, not copyable. Discarded, unless kept, by `discard` or
// the destructor.
class TaskFile {
 public:
  enum class Naming {
    // Unnamed until kept, where the file system allows it; else named from the start.
    whenKept,
    // Named from the start, as where unnamed files are refused (tests use it to run that way).
    fromTheStart,
  };

  // A new, empty file in `directory`; the errno when none can be made.
  [[nodiscard]] static std::variant<TaskFile, int> make(const std::filesystem::path& directory,
                                                        Naming naming = Naming::whenKept);
  ~TaskFile() { discard(); }
  TaskFile(TaskFile&& other) noexcept
      : file_(std::move(other.file_)),
        directory_(std::move(other.directory_)),
        path_(std::exchange(other.path_, {})) {}
  TaskFile& operator=(TaskFile&& other) noexcept {
    if (this != &other) {
      discard();
      file_ = std::move(other.file_);
      directory_ = std::move(other.directory_);
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TaskFile(const TaskFile&) = delete;
  TaskFile& operator=(const TaskFile&) = delete;

  // Appends `bytes`: 0, or the errno of the failed write.
  [[nodiscard]] int write(std::string_view bytes);
  // The body is whole and its completion takes it: gives the file its name in the directory (a
  // fresh one, never replacing anything there), closes it and hands it on; on failure the
  // errno, and the file is discarded. Either way this object holds no file afterwards.
  [[nodiscard]] std::variant<KeptFile, int> keep();
  // Closes the file, and removes its name when it has one; does nothing once kept or discarded.
  void discard();

 private:
  TaskFile(UniqueFd file, std::filesystem::path directory, std::filesystem::path path)
      : file_(std::move(file)), directory_(std::move(directory)), path_(std::move(path)) {}

  UniqueFd file_;
  std::filesystem::path directory_;
  std::filesystem::path path_;  // the name it has; empty while unnamed
};

}  // namespace platform
