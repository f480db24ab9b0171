#pragma once

namespace platform::fileprovider {

// Who is behind a call of the system: the system itself on its own account, the file viewer
// (the platform's file manager) on a user's behalf, or otherwise some app. A plain value.
struct Request {
  bool isSystemRequest = false;
  bool isFileViewerRequest = false;

  bool operator==(const Request&) const = default;
};

}  // namespace platform::fileprovider
