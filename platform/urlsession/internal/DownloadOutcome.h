#pragma once

#include <optional>
#include <utility>

#include "platform/error/Error.h"
#include "platform/urlsession/UrlResponse.h"
#include "platform/urlsession/internal/TaskFile.h"

namespace platform {

// Internal to the session: how one transfer ended, as its completion will receive it. Movable,
// not copyable: a success carries the task's file.
struct DownloadOutcome {
  // An outcome that is `error` alone: no file, no response.
  static DownloadOutcome failure(Error error) {
    DownloadOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
  }

  // The whole body, on success only; named when its completion takes it (`TaskFile::keep`).
  std::optional<TaskFile> file;
  std::optional<UrlResponse> response;
  std::optional<Error> error;
};

}  // namespace platform
