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

// What the platform's encoders say of a value they cannot write: "The data couldn’t be written
// because it isn’t in the correct format", then ": <detail>" when `detail` is not empty, then a
// full stop. Pure.
[[nodiscard]] std::string dataNotWritableText(std::string_view detail = {});

// The error of a text that cannot be written because a string in it is not valid UTF-8 (JSON
// and property lists hold nothing else): code coderInvalidValue, with `localizedDescription`
// worded by the caller, dataNotWritableText() when it says no more. Pure.
[[nodiscard]] Error invalidUtf8Error(std::string localizedDescription = dataNotWritableText());

// Whether `error` is the Cocoa error `code`.
inline bool isCocoaError(const Error& error, CocoaErrorCode code) {
  return error.is(kCocoaErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace platform
