#pragma once

#include <curl/curl.h>

#include "platform/urlsession/UrlError.h"

namespace platform {

// Internal to the session: the URL error code for a transfer that libcurl ended with `result`
// (not CURLE_OK), given the HTTP status of the last answer received (0 for none).
UrlErrorCode urlErrorCodeFor(CURLcode result, long responseCode);

}  // namespace platform
