#pragma once

// New contents on their way to the host app: copied into the app group container, so that only
// a path travels over the socket.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error/Error.h"

namespace vessamoor {

// The folder of the app group container that holds the staged copies.
inline constexpr const char* kStagedUploadsFolderName = "staged-uploads";

// Copies the file at `source` to "<container>/staged-uploads/<new upper-case UUID>" and answers
// the copy's absolute path. The container is looked up anew on every call; the folder is made
// with its parents when missing, and an existing one is used as it is. The copy is made
// exclusively (nothing existing is overwritten) by the kernel, never through this process's
// memory; the source is only read.
//
// Fails with the File Provider error cannotSynchronize (-2005) when the container is not
// available, and with the file system's own error (domain "NSPOSIXErrorDomain", errno) when the
// folder cannot be made or the copy fails. A copy that fails half-way stays where it is: staged
// copies are never removed here, whatever happens to them later.
//
// Never logs or reports. Blocking for the length of the copy; any thread, several at once
// (fresh names never collide, and a folder made meanwhile by another call counts as made).
// The process should ignore SIGXFSZ, so that a copy beyond its file size limit fails (EFBIG)
// instead of ending it.
[[nodiscard]] std::variant<std::filesystem::path, platform::Error> stageContentsForUpload(
    const std::filesystem::path& source);

// The MIME type of a file named `filename`: that of the type that the name's extension (the text
// after the last dot of its last component) gives among the types of data, or
// "application/octet-stream" when there is no extension, no such type or no MIME type for it.
// Never fails; any thread.
std::string mimeType(std::string_view filename);

}  // namespace vessamoor
