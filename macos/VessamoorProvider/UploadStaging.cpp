/*
 * Copies a file into a folder in the app group's shared container under a fresh UUID name, and
 * maps a filename to a MIME type through its extension's content type. A missing container fails
 * as a cannot-synchronize file provider error, and file system failures fail as POSIX errors. The
 * MIME lookup falls back to the generic binary type.
 */
#include "macos/VessamoorProvider/UploadStaging.h"

#include "platform/appgroup/AppGroupContainer.h"
#include "platform/contenttype/ContentType.h"
#include "platform/filecopy/FileCopy.h"
#include "platform/fileprovider/Errors.h"
#include "platform/uuid/Uuid.h"

namespace vessamoor {
namespace {

constexpr std::string_view kAppGroup = "T4KQ8W2NXE.group.io.vessamoor.desktop";
constexpr const char* kGenericMimeType = "application/octet-stream";

}  // namespace

std::variant<std::filesystem::path, platform::Error> stageContentsForUpload(
    const std::filesystem::path& source) {
  const auto container = platform::appGroupContainerPath(kAppGroup);
  if (!container) {
    return platform::fileprovider::makeError(platform::fileprovider::ErrorCode::cannotSynchronize);
  }
  const auto folder = *container / kStagedUploadsFolderName;
  // An existing folder counts as made, whoever made it, and is used as it is.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return platform::Error::posix(error.value());
  // create_directories accepts a path that names something else only by failing later.
  if (!std::filesystem::is_directory(folder, error)) {
    // is_directory sets `error` only when it cannot look; a path that exists but is not a folder
    // leaves it clear, so ENOTDIR stands in.
    return platform::Error::posix(error ? error.value() : ENOTDIR);
  }

  // A new name on every call, so two stagings of one source give two copies that never collide.
  auto copy = folder / platform::newUuidString();
  if (auto failure = platform::copyFileContents(source, copy)) return std::move(*failure);
  return copy;
}

std::string mimeType(std::string_view filename) {
  const auto type = platform::ContentType::forFilenameExtension(platform::pathExtension(filename),
                                                                platform::ContentType::data());
  if (type) {
    if (auto mime = type->preferredMimeType()) return std::move(*mime);
  }
  // Reached when the extension maps to no content type or the type has no preferred MIME type.
  return kGenericMimeType;
}

}  // namespace vessamoor
