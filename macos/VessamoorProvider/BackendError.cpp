#include "macos/VessamoorProvider/BackendError.h"

#include "macos/VessamoorProvider/BackendMessages.h"

namespace vessamoor {

BackendError::BackendError(Case kind, std::string message)
    : kind_(kind), message_(kind == Case::badResponse ? std::move(message) : std::string()) {}

platform::Error BackendError::toError() const {
  // No description of our own: the generic one names the domain and the code, and the
  // badResponse text must not travel in this form.
  return platform::Error::from(*this, kBackendErrorDomain, code(), std::string());
}

platform::Error toError(const BackendError& error) {
  return error.toError();
}

BackendError backendError(const BackendFault& fault) {
  // Compared as a range, so that codes near either end of the 64-bit range cannot overflow.
  if (fault.code >= -32006 && fault.code <= -32001) {
    static constexpr BackendError::Case kCases[] = {
        BackendError::Case::itemNotFound,     BackendError::Case::nameCollision,
        BackendError::Case::notAuthenticated, BackendError::Case::permissionDenied,
        BackendError::Case::excludedFromSync, BackendError::Case::deletionRejected,
    };
    return BackendError(kCases[-32001 - fault.code]);
  }
  return BackendError::badResponse("the backend answered with code " + std::to_string(fault.code) +
                                   ": " + fault.message);
}

}  // namespace vessamoor
