#include "macos/VessamoorProvider/BackendMessages.h"

#include "platform/json/JsonWriter.h"

namespace vessamoor {

// ---- Encoding ----

namespace {

void writeOptional(platform::JsonWriter& w, std::string_view key,
                   const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}

void writeOptional(platform::JsonWriter& w, std::string_view key,
                   const std::optional<bool>& value) {
  if (value) w.key(key).boolean(*value);
}

}  // namespace

std::variant<std::string, platform::Error> encode(const BackendRequestBody& body) {
  const auto& p = body.params;
  platform::JsonWriter w;
  w.beginObject();
  w.key("jsonrpc").string(body.jsonrpc);
  w.key("method").string(body.method);
  w.key("params").beginObject();
  writeOptional(w, "identifier", p.identifier);
  writeOptional(w, "parentIdentifier", p.parentIdentifier);
  writeOptional(w, "filename", p.filename);
  writeOptional(w, "isFolder", p.isFolder);
  writeOptional(w, "contentsPath", p.contentsPath);
  writeOptional(w, "contentsMimeType", p.contentsMimeType);
  writeOptional(w, "recursive", p.recursive);
  writeOptional(w, "workingSet", p.workingSet);
  w.endObject();
  w.key("id").string(body.id);
  w.endObject();
  if (auto text = w.take()) return std::move(*text);
  // The platform encoder's "invalid value" code for a value it cannot write.
  return platform::Error(platform::kCocoaErrorDomain, 4866,
                         "The data couldn\u2019t be written because it isn\u2019t in the correct "
                         "format: a text is not valid UTF-8.");
}

// ---- Errors ----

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
