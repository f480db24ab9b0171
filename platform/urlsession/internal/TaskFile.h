#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/fd/UniqueFd.h"
#include "platform/urlsession/internal/TaskFileNames.h"

namespace platform {

// Internal to the session: the file a task writes its body to, in the temporary directory, mode
// 0600. It is made unnamed (O_TMPFILE), so that however the process ends (killed included)
// a body leaves nothing behind, and gets its name ("download-XXXXXX.tmp") only when `keep`
// hands it on, just before its completion takes it. Where the directory's file system refuses
// unnamed files, it is named from the start, and removed when not kept. Every name it has is
// made and recorded through the session's `TaskFileNames`, and stays recorded once kept, until
// the session removes it (`TaskFileNames::remove`).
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

  // A new, empty file in `directory`, its names recorded in `names`; the errno when none can be
  // made (ECANCELED for one that needs a name once `names` refuses new ones).
  [[nodiscard]] static std::variant<TaskFile, int> make(const std::filesystem::path& directory,
                                                        std::shared_ptr<TaskFileNames> names,
                                                        Naming naming = Naming::whenKept);
  ~TaskFile() { discard(); }
  TaskFile(TaskFile&& other) noexcept
      : file_(std::move(other.file_)),
        directory_(std::move(other.directory_)),
        names_(std::move(other.names_)),
        name_(std::exchange(other.name_, std::nullopt)) {}
  TaskFile& operator=(TaskFile&& other) noexcept {
    if (this != &other) {
      discard();
      file_ = std::move(other.file_);
      directory_ = std::move(other.directory_);
      names_ = std::move(other.names_);
      name_ = std::exchange(other.name_, std::nullopt);
    }
    return *this;
  }
  TaskFile(const TaskFile&) = delete;
  TaskFile& operator=(const TaskFile&) = delete;

  // Appends `bytes`: 0, or the errno of the failed write.
  [[nodiscard]] int write(std::string_view bytes);
  // The body is whole and its completion takes it: gives the file its name in the directory (a
  // fresh one, never replacing anything there), closes it and hands the name on, still
  // recorded; on failure the errno, and the file is discarded (ECANCELED once `names` refuses
  // new names, or removed the one it had). Either way this object holds no file afterwards.
  [[nodiscard]] std::variant<TaskFileName, int> keep();
  // Closes the file, and removes its name when it has one; does nothing once kept or discarded.
  void discard();
  // The name it has, while it is written, where it is named from the start; else none.
  const std::optional<TaskFileName>& name() const { return name_; }

 private:
  TaskFile(UniqueFd file, std::filesystem::path directory, std::shared_ptr<TaskFileNames> names,
           std::optional<TaskFileName> name)
      : file_(std::move(file)),
        directory_(std::move(directory)),
        names_(std::move(names)),
        name_(std::move(name)) {}

  UniqueFd file_;
  std::filesystem::path directory_;
  std::shared_ptr<TaskFileNames> names_;
  std::optional<TaskFileName> name_;  // none while unnamed
};

}  // namespace platform
