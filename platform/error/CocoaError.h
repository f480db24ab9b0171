#pragma once

// The errors of domain "NSCocoaErrorDomain" (`kCocoaErrorDomain`) that this code makes.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/Error.h"

namespace platform {

// The codes used here, with the platform's numbers (peers and stored files see the numbers).
enum class CocoaErrorCode : std::int64_t {
  fileNoSuchFile = 4,
  fileReadUnknown = 256,
  fileReadCorruptFile = 259,
  fileReadNoSuchFile = 260,
  fileReadUnsupportedScheme = 262,
  fileWriteNoPermission = 513,
  fileWriteInvalidFileName = 514,
  userCancelled = 3072,
  // An encoder's code for a value it cannot write.
  coderInvalidValue = 4866,
};

// An error of domain "NSCocoaErrorDomain" with `code`, `localizedDescription` (empty: the generic
// text of Error::localizedDescription) and no user info. Pure.
[[nodiscard]] Error cocoaError(CocoaErrorCode code, std::string localizedDescription = {});

// Whether `error` is the Cocoa error `code`.
inline bool isCocoaError(const Error& error, CocoaErrorCode code) {
  return error.is(kCocoaErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace platform
