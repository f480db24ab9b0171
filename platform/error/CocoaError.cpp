/*
 * Builds the Cocoa-domain errors and the encoders' wording that CocoaError.h declares.
 */
#include "platform/error/CocoaError.h"

#include <utility>

namespace platform {

Error cocoaError(CocoaErrorCode code, std::string localizedDescription) {
  return Error(kCocoaErrorDomain, static_cast<std::int64_t>(code), std::move(localizedDescription));
}

std::string dataNotWritableText(std::string_view detail) {
  std::string text =
      "The data couldn\u2019t be written because it isn\u2019t in the correct format";
  // For example, detail "bad key" gives "…correct format: bad key.".
  if (!detail.empty()) text.append(": ").append(detail);
  text += '.';
  return text;
}

Error invalidUtf8Error(std::string localizedDescription) {
  return cocoaError(CocoaErrorCode::coderInvalidValue, std::move(localizedDescription));
}

}  // namespace platform
