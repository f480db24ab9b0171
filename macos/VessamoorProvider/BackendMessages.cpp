/*
 * Encodes a request body as one compact JSON object with jsonrpc, method, params and id in that
 * order. params holds only its set members, always in the same fixed order.
 */
#include "macos/VessamoorProvider/BackendMessages.h"

#include "platform/error/CocoaError.h"
#include "platform/json/JsonWriter.h"

namespace vessamoor {

// ---- Encoding ----

namespace {

// Writes the key and value only when the value is set, so unset members never appear, not even as
// null.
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
  // When take() gives no text, the failure comes back as the Cocoa invalid-UTF-8 error value;
  // nothing is thrown.
  return platform::invalidUtf8Error(platform::dataNotWritableText("a text is not valid UTF-8"));
}

}  // namespace vessamoor
