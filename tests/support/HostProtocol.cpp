/*
 * Turns the host app's JSON-RPC lines into fields and back. Requests are taken apart with
 * simdjson's DOM parser. Replies are built by splicing the id, quoted through jsonString, into
 * fixed JSON text.
 */
#include "tests/support/HostProtocol.h"

#include <simdjson.h>

#include "tests/support/JsonString.h"

namespace testsupport {

RequestLine parseRequest(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element document = parser.parse(line);
  RequestLine request;
  request.jsonrpc = std::string(std::string_view(document["jsonrpc"]));
  request.method = std::string(std::string_view(document["method"]));
  request.id = std::string(std::string_view(document["id"]));
  for (auto field : simdjson::dom::object(document["params"])) {
    // Each param value is stored in compact form, so "a": [1, 2] is kept as [1,2] under "a".
    request.params[std::string(field.key)] = simdjson::minify(field.value);
  }
  return request;
}

std::optional<std::string> jsonIdOf(const std::string& text) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  auto document = parser.iterate(padded);
  std::string_view id;
  // Any error along the chain (text that is no object, no "id" member, or an id that is not a
  // string) yields none rather than a throw.
  if (document.get_object()["id"].get_string().get(id) != simdjson::SUCCESS) return std::nullopt;
  return std::string(id);
}

std::string resultReply(std::string_view id, std::string_view resultJson) {
  // resultJson is pasted in as it stands, so it must already be valid JSON text.
  return R"({"jsonrpc":"2.0","id":)" + jsonString(id) + R"(,"result":)" + std::string(resultJson) +
         "}";
}

std::string faultReply(std::string_view id, std::int64_t code) {
  return R"({"jsonrpc":"2.0","id":)" + jsonString(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":"refused"}})";
}

}  // namespace testsupport
