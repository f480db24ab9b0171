#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/error/Error.h"
#include "platform/urlsession/UrlResponse.h"

namespace platform {

// Internal to the session: how one transfer ended, as its completion will receive it.
struct DownloadOutcome {
  // The downloaded file, named and identified, so that it can be removed after the completion
  // unless the completion moved it away.
  struct File {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;

    // Removes the file when `path` still names this very file; a file that was moved away, or
    // replaced by another under the same name, is left alone.
    void removeIfStillThere() const;
  };

  // An outcome that is `error` alone: no file, no response.
  static DownloadOutcome failure(Error error) {
    DownloadOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
  }

  std::optional<File> file;  // set on success only
  std::optional<UrlResponse> response;
  std::optional<Error> error;
};

}  // namespace platform
