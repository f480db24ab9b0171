#pragma once

// The one error type of the link to the host app.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error/Error.h"

namespace vessamoor {

struct BackendFault;

inline constexpr const char* kBackendErrorDomain = "VessamoorProvider.BackendError";

// The error value of the link to the host app, handed on by the transport, the client and the
// extension's callbacks. Its platform form (toError) has domain kBackendErrorDomain, the case's
// code and a generic description; the badResponse message stays out of that form, and the
// typed value is recognised again with `error.as<BackendError>()`. Plain value.
class BackendError {
 public:
  // The cases, numbered by their error codes.
  enum class Case : std::int64_t {
    badResponse = 0,
    hostNotConnected = 1,
    timedOut = 2,
    itemNotFound = 3,
    nameCollision = 4,
    notAuthenticated = 5,
    permissionDenied = 6,
    excludedFromSync = 7,
    deletionRejected = 8,
  };

  // Any case; `message` is kept only for badResponse.
  explicit BackendError(Case kind, std::string message = {});

  [[nodiscard]] static BackendError badResponse(std::string message) {
    return BackendError(Case::badResponse, std::move(message));
  }
  [[nodiscard]] static BackendError hostNotConnected() {
    return BackendError(Case::hostNotConnected);
  }
  [[nodiscard]] static BackendError timedOut() { return BackendError(Case::timedOut); }
  [[nodiscard]] static BackendError itemNotFound() { return BackendError(Case::itemNotFound); }
  [[nodiscard]] static BackendError nameCollision() { return BackendError(Case::nameCollision); }
  [[nodiscard]] static BackendError notAuthenticated() {
    return BackendError(Case::notAuthenticated);
  }
  [[nodiscard]] static BackendError permissionDenied() {
    return BackendError(Case::permissionDenied);
  }
  [[nodiscard]] static BackendError excludedFromSync() {
    return BackendError(Case::excludedFromSync);
  }
  [[nodiscard]] static BackendError deletionRejected() {
    return BackendError(Case::deletionRejected);
  }

  Case kind() const { return kind_; }
  std::int64_t code() const { return static_cast<std::int64_t>(kind_); }
  // The badResponse text; empty for every other case.
  const std::string& message() const { return message_; }

  // The platform form: domain "VessamoorProvider.BackendError", code 0 to 8.
  [[nodiscard]] platform::Error toError() const;

  bool operator==(const BackendError&) const = default;

 private:
  Case kind_;
  std::string message_;
};

// The platform form of `error` (same as error.toError()).
[[nodiscard]] platform::Error toError(const BackendError& error);

// The BackendError for a reply's fault: -32001 to -32006 give itemNotFound, nameCollision,
// notAuthenticated, permissionDenied, excludedFromSync and deletionRejected (the message is
// dropped); any other code gives badResponse "the backend answered with code <code>: <message>".
// No side effects.
[[nodiscard]] BackendError backendError(const BackendFault& fault);

}  // namespace vessamoor
