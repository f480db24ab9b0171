/*
 * Builds errors in the URL error domain. Each code gets a fixed text for people, and the failing
 * URL's text and a lower-level error are attached as user information when given.
 */
#include "platform/urlsession/UrlError.h"

namespace platform {
namespace {

const char* describe(UrlErrorCode code) {
  switch (code) {
    case UrlErrorCode::unknown:
      return "An unknown error occurred.";
    case UrlErrorCode::cancelled:
      return "cancelled";
    case UrlErrorCode::badUrl:
      return "bad URL";
    case UrlErrorCode::timedOut:
      return "The request timed out.";
    case UrlErrorCode::unsupportedUrl:
      return "unsupported URL";
    case UrlErrorCode::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case UrlErrorCode::cannotConnectToHost:
      return "Could not connect to the server.";
    case UrlErrorCode::networkConnectionLost:
      return "The network connection was lost.";
    case UrlErrorCode::httpTooManyRedirects:
      return "too many HTTP redirects";
    case UrlErrorCode::resourceUnavailable:
      return "The requested resource could not be retrieved.";
    case UrlErrorCode::badServerResponse:
      return "The server returned a bad response.";
    case UrlErrorCode::cannotDecodeContentData:
      return "The contents could not be decoded.";
    case UrlErrorCode::cannotParseResponse:
      return "The server's response could not be parsed.";
    case UrlErrorCode::fileDoesNotExist:
      return "The requested file does not exist.";
    case UrlErrorCode::fileIsDirectory:
      return "The requested file is a directory.";
    case UrlErrorCode::noPermissionsToReadFile:
      return "The requested file could not be read: permission denied.";
    case UrlErrorCode::dataLengthExceedsMaximum:
      return "The resource exceeds the maximum size.";
    case UrlErrorCode::secureConnectionFailed:
      return "A secure connection to the server could not be made.";
    case UrlErrorCode::serverCertificateUntrusted:
      return "The server's certificate is not trusted.";
    case UrlErrorCode::cannotCreateFile:
      return "The download file could not be created.";
    case UrlErrorCode::cannotWriteToFile:
      return "The download file could not be written.";
  }
  // Reached only by a value outside the listed codes, such as one cast from another integer; it
  // gets the same text as `unknown`.
  return "An unknown error occurred.";
}

}  // namespace

Error urlError(UrlErrorCode code, const std::string& failingUrl) {
  // The enum value is the error's numeric code as it stands, so `cancelled` gives -999.
  Error error(kUrlErrorDomain, static_cast<std::int64_t>(code), describe(code));
  // An empty failing URL adds no key at all, rather than a key holding empty text.
  if (!failingUrl.empty()) error.setUserInfo(kErrorFailingUrlStringKey, failingUrl);
  return error;
}

Error urlError(UrlErrorCode code, const std::string& failingUrl, const Error& underlying) {
  Error error = urlError(code, failingUrl);
  // The underlying error is added to the result of the two-argument form, so both forms agree on
  // code, text and failing URL.
  error.setUserInfo(kUnderlyingErrorKey, underlying);
  return error;
}

}  // namespace platform
