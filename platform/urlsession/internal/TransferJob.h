#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/progress/Progress.h"
#include "platform/urlsession/Url.h"
#include "platform/urlsession/internal/TaskFileNames.h"

namespace platform {

// Internal to the session: what the worker is asked to load for one task.
struct TransferJob {
  std::uint64_t id = 0;
  Url url;
  std::filesystem::path directory;       // where the task's file is made
  std::shared_ptr<TaskFileNames> names;  // the session's, where that file's names are recorded
  Progress progress;                     // bytes: total once announced, completed as written
};

}  // namespace platform
