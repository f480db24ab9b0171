#include "platform/error/Error.h"

#include <cstring>

namespace platform {

std::string systemErrorText(int errnoValue) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(errnoValue, buffer, sizeof buffer);
}

Error Error::posix(int errnoValue) {
  return Error(kPosixErrorDomain, errnoValue, systemErrorText(errnoValue));
}

std::string Error::localizedDescription() const {
  if (!localizedDescription_.empty()) return localizedDescription_;
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

}  // namespace platform
