/*
 * Copies a file into a folder of the app group container under a fresh UUID name, to stage it for
 * upload. Also maps a filename's extension to a MIME type, with a generic fallback.
 */
#include "macos/VessamoorProvider/internal/UploadStaging.h"

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "platform/contenttype/ContentType.h"
#include "platform/filecopy/FileCopy.h"
#include "platform/fileprovider/Errors.h"
#include "platform/uuid/Uuid.h"

namespace vessamoor {
namespace {

constexpr const char* kGenericMimeType = "application/octet-stream";

}  // namespace

std::variant<std::filesystem::path, platform::Error> stageContentsForUpload(
    const std::filesystem::path& source) {
  const auto container = appGroupContainer();
  // Without the container there is no staging folder, so the failure is reported as the file
  // provider's cannotSynchronize error.
  if (!container) {
    return platform::fileprovider::makeError(platform::fileprovider::ErrorCode::cannotSynchronize);
  }
  const auto folder = *container / kStagedUploadsFolderName;
  // An existing folder counts as made, whoever made it, and is used as it is.
  if (auto failure = makeFolders(folder)) return std::move(*failure);

  auto copy = folder / platform::newUuidString();
  if (auto failure = platform::copyFileContents(source, copy)) return std::move(*failure);
  return copy;
}

std::string mimeType(std::string_view filename) {
  // When no type is found for the extension, or the type has no preferred MIME type, the result is
  // application/octet-stream.
  const auto type = platform::ContentType::forFilenameExtension(platform::pathExtension(filename),
                                                                platform::ContentType::data());
  if (type) {
    if (auto mime = type->preferredMimeType()) return std::move(*mime);
  }
  return kGenericMimeType;
}

}  // namespace vessamoor
