/*
 * Maps the outcome of a call to the host app, or of a content download, onto the error the File
 * Provider system receives. The BackendError overload switches on the error's kind. The
 * platform::Error overload unwraps a BackendError and delegates to it, so both paths share one
 * mapping. Downloads single out only a cancelled URL load.
 */
#include "macos/VessamoorProvider/internal/FileProviderError.h"

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/error/CocoaError.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "platform/urlsession/UrlError.h"

namespace vessamoor {

namespace {

// The Cocoa errors that reach the system carry no text of their own and no user info.
using platform::cocoaError;
using platform::CocoaErrorCode;
using platform::fileprovider::ErrorCode;
using platform::fileprovider::makeError;

}  // namespace

platform::Error fileProviderError(const std::optional<BackendError>& error) {
  // A missing error is still treated as a failure, never as success.
  if (!error) return makeError(ErrorCode::cannotSynchronize);
  switch (error->kind()) {
    // Both connection failures look the same to the system.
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
      // Unlike the other cases, this is a Cocoa error rather than a File Provider code.
      return cocoaError(CocoaErrorCode::fileWriteNoPermission);
    case BackendError::Case::excludedFromSync:
      return makeError(ErrorCode::excludedFromSync);
    case BackendError::Case::deletionRejected:
      return makeError(ErrorCode::deletionRejected);
    case BackendError::Case::badResponse:
      // The message comes from the backend, so it goes through foreignText before logging.
      extensionLogger().error("the backend returned an unusable response: " +
                              platform::foreignText(error->message()));
      return makeError(ErrorCode::cannotSynchronize);
  }
  // Reached only when kind() holds a value outside the listed cases.
  return makeError(ErrorCode::cannotSynchronize);
}

platform::Error fileProviderError(const std::optional<platform::Error>& error) {
  // A platform error is never passed through; only a BackendError is mapped.
  if (error) {
    // Any other error type is dropped and falls through to cannotSynchronize.
    if (const auto* backend = error->as<BackendError>()) return fileProviderError(*backend);
  }
  return makeError(ErrorCode::cannotSynchronize);
}

platform::Error contentDownloadError(const std::optional<platform::Error>& error) {
  // Only the URL cancellation code is singled out; every other URL or non-URL error falls through.
  if (error && platform::isUrlError(*error, platform::UrlErrorCode::cancelled)) {
    return cocoaError(CocoaErrorCode::userCancelled);
  }
  return makeError(ErrorCode::serverUnreachable);
}

}  // namespace vessamoor
