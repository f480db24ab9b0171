#pragma once

// The content fetch's test of a finished download (FileProviderExtension::fetchContents, whose
// contract FileProviderExtension.h states).

#include <optional>

#include "platform/urlsession/UrlResponse.h"

namespace vessamoor {

// Whether a finished download's body may become the item's contents: only an HTTP answer whose
// status lies in 200 to 299. No response, an answer that is not HTTP (a file URL) and every other
// status (redirects not followed, 304, errors) are refused. Pure; any thread.
[[nodiscard]] bool isAcceptedDownloadResponse(const std::optional<platform::UrlResponse>& response);

}  // namespace vessamoor
