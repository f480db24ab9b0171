#pragma once

// The errors the system receives for failures of the link to the host app and of downloads.

#include <optional>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/error/Error.h"

namespace vessamoor {

// The error a callback or an enumerator hands the system for `error`, the outcome of a call to
// the host app: hostNotConnected and timedOut give serverUnreachable (-1004), itemNotFound
// noSuchItem (-1005), nameCollision filenameCollision (-1001), notAuthenticated (-1000),
// permissionDenied the Cocoa error 513 (no permission to write), excludedFromSync (-2010),
// deletionRejected (-1006), and badResponse cannotSynchronize (-2005) after logging its message
// at error level. No error at all, or an error that is not a BackendError, gives -2005.
// Never reports; any thread.
[[nodiscard]] platform::Error fileProviderError(const std::optional<platform::Error>& error);
[[nodiscard]] platform::Error fileProviderError(const std::optional<BackendError>& error);

// The error a content fetch hands the system for the error its download ended with: a cancelled
// load gives the Cocoa error 3072 (the user cancelled); anything else, no error included,
// gives serverUnreachable (-1004). Pure; any thread.
[[nodiscard]] platform::Error contentDownloadError(const std::optional<platform::Error>& error);

}  // namespace vessamoor
