#pragma once

#include <cstdint>
#include <string>

#include "platform/error/Error.h"

namespace platform {

// The codes of domain "NSURLErrorDomain" (`kUrlErrorDomain`), numbered as the platform numbers
// them. A session fails a task with one of these and no other.
enum class UrlErrorCode : std::int64_t {
  unknown = -1,
  cancelled = -999,
  badUrl = -1000,
  timedOut = -1001,
  unsupportedUrl = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  httpTooManyRedirects = -1007,
  resourceUnavailable = -1008,
  badServerResponse = -1011,
  cannotDecodeContentData = -1016,
  cannotParseResponse = -1017,
  fileDoesNotExist = -1100,
  fileIsDirectory = -1101,
  noPermissionsToReadFile = -1102,
  dataLengthExceedsMaximum = -1103,
  secureConnectionFailed = -1200,
  serverCertificateUntrusted = -1202,
  cannotCreateFile = -3000,
  cannotWriteToFile = -3003,
};

// The user-info key under which a URL error names the URL that failed (its text).
inline constexpr const char* kErrorFailingUrlStringKey = "NSErrorFailingURLStringKey";
// The user-info key of the lower-level error behind a URL error (a `platform::Error`), when
// there is one, such as the POSIX error of a failed write.
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingErrorKey";

// An error of domain "NSURLErrorDomain" with `code`, a text for people, and the failing URL's
// text under `kErrorFailingUrlStringKey` when `failingUrl` is not empty.
Error urlError(UrlErrorCode code, const std::string& failingUrl = {});
// The same, with the lower-level error behind it under `kUnderlyingErrorKey`.
Error urlError(UrlErrorCode code, const std::string& failingUrl, const Error& underlying);

// Whether `error` is the URL error `code`.
inline bool isUrlError(const Error& error, UrlErrorCode code) {
  return error.is(kUrlErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace platform
