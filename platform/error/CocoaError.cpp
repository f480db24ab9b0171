#include "platform/error/CocoaError.h"

#include <utility>

namespace platform {

Error cocoaError(CocoaErrorCode code, std::string localizedDescription) {
  return Error(kCocoaErrorDomain, static_cast<std::int64_t>(code), std::move(localizedDescription));
}

}  // namespace platform
