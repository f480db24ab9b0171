/*
 * Turns failures from the host app's client, or from a content download, into the errors the
 * system is given. A BackendError maps case by case to a file-provider code, except a permission
 * refusal, which becomes a bare Cocoa write-permission error. A missing error becomes
 * cannotSynchronize. The platform-error overload unwraps a BackendError and sends it through the
 * same mapping. Download failures are split only into cancelled and unreachable.
 */
#include "macos/VessamoorProvider/FileProviderError.h"

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"

namespace vessamoor {

namespace {

using platform::fileprovider::ErrorCode;
using platform::fileprovider::makeError;

// Foundation's codes of "NSCocoaErrorDomain" that reach the system; they carry no user info.
constexpr std::int64_t kFileWriteNoPermissionError = 513;
constexpr std::int64_t kUserCancelledError = 3072;
// The URL-loading system's code for a load that was cancelled.
constexpr std::int64_t kUrlErrorCancelled = -999;

platform::Error cocoaError(std::int64_t code) {
  return platform::Error(platform::kCocoaErrorDomain, code);
}

}  // namespace

platform::Error fileProviderError(const std::optional<BackendError>& error) {
  // Even with no error at all the caller gets an error to pass on, never an empty result.
  if (!error) return makeError(ErrorCode::cannotSynchronize);
  switch (error->kind()) {
    // Both a lost connection and a time-out reach the system as an unreachable server.
    case BackendError::Case::hostNotConnected:
    case BackendError::Case::timedOut:
      return makeError(ErrorCode::serverUnreachable);
    case BackendError::Case::itemNotFound:
      return makeError(ErrorCode::noSuchItem);
    case BackendError::Case::nameCollision:
      return makeError(ErrorCode::filenameCollision);
    case BackendError::Case::notAuthenticated:
      return makeError(ErrorCode::notAuthenticated);
    case BackendError::Case::permissionDenied:
      // This is the only case that is not built with makeError; it is a Cocoa error with no user
      // info.
      return cocoaError(kFileWriteNoPermissionError);
    case BackendError::Case::excludedFromSync:
      return makeError(ErrorCode::excludedFromSync);
    case BackendError::Case::deletionRejected:
      return makeError(ErrorCode::deletionRejected);
    case BackendError::Case::badResponse:
      // Only this case logs here, with the backend's message passed through foreignText; the
      // system itself sees just cannotSynchronize.
      extensionLogger().error("the backend returned an unusable response: " +
                              platform::foreignText(error->message()));
      return makeError(ErrorCode::cannotSynchronize);
  }
  // Reached only if kind() yields a value outside the listed cases.
  return makeError(ErrorCode::cannotSynchronize);
}

platform::Error fileProviderError(const std::optional<platform::Error>& error) {
  // A platform error is never passed through; only a BackendError is mapped.
  if (error) {
    // A platform error that does not hold a BackendError falls through to cannotSynchronize below.
    if (const auto* backend = error->as<BackendError>()) return fileProviderError(*backend);
  }
  return makeError(ErrorCode::cannotSynchronize);
}

platform::Error contentDownloadError(const std::optional<platform::Error>& error) {
  // Only the URL domain's cancellation code counts: a cancelled load becomes Cocoa 3072, while a
  // time-out or a missing error becomes serverUnreachable.
  if (error && error->is(platform::kUrlErrorDomain, kUrlErrorCancelled)) {
    return cocoaError(kUserCancelledError);
  }
  return makeError(ErrorCode::serverUnreachable);
}

}  // namespace vessamoor
