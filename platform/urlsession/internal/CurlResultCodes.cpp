/*
 * Translates a failed libcurl result into the session's URL error code through one switch; the
 * HTTP status matters only for an unsupported protocol, and any unlisted result becomes `unknown`.
 */
#include "platform/urlsession/internal/CurlResultCodes.h"

namespace platform {

// The status decides only the first case: an unsupported protocol after a 302 gives
// unsupportedUrl, one after status 0 or 200 gives cannotParseResponse.
UrlErrorCode urlErrorCodeFor(CURLcode result, long responseCode) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Our schemes are checked before the start, so this is either a redirect to a scheme that
      // is not followed, or an answer that is not HTTP at all (HTTP/0.9 or garbage).
      return responseCode >= 300 && responseCode < 400 ? UrlErrorCode::unsupportedUrl
                                                       : UrlErrorCode::cannotParseResponse;
    case CURLE_URL_MALFORMAT:
      return UrlErrorCode::badUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return UrlErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return UrlErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return UrlErrorCode::timedOut;
    case CURLE_TOO_MANY_REDIRECTS:
      return UrlErrorCode::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return UrlErrorCode::cannotParseResponse;
    // Each of these means the connection broke or closed before the body was whole, so all report
    // the connection lost.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return UrlErrorCode::networkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING:
      return UrlErrorCode::cannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
      return UrlErrorCode::dataLengthExceedsMaximum;
    case CURLE_WRITE_ERROR:
      return UrlErrorCode::cannotWriteToFile;
    // A peer certificate that fails verification or a pinned key counts as untrusted, apart from
    // the broader TLS failures below.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return UrlErrorCode::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return UrlErrorCode::secureConnectionFailed;
    default:
      return UrlErrorCode::unknown;
  }
}

}  // namespace platform
