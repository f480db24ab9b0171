#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What a server (or the file system, for a file URL) answered to a load: the facts a caller
// needs to decide whether to use the body. A plain value.
struct UrlResponse {
  // The URL that answered, after any redirects.
  std::string url;
  // True for an answer over HTTP or HTTPS; false for a file URL, whose answer has no status.
  bool isHttp = false;
  // The final HTTP status code (redirects followed); 0 when `isHttp` is false.
  int statusCode = 0;
  // The body's length as announced (Content-Length, or a file's size); -1 when not announced,
  // or when the body came coded (its Content-Length counts the coded bytes, not the body's).
  std::int64_t expectedContentLength = -1;
};

}  // namespace platform
