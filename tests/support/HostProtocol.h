#pragma once

// The host app's JSON-RPC lines as a fake host app reads and writes them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// A request line taken apart: params as name -> compact JSON value.
struct RequestLine {
  std::string jsonrpc;
  std::string method;
  std::string id;
  std::map<std::string, std::string> params;
};
// Throws (simdjson) when `line` is no request with those members.
RequestLine parseRequest(const std::string& line);

// The top-level "id" string of a JSON text, or none.
std::optional<std::string> jsonIdOf(const std::string& text);

// A reply line with `id` and the given JSON text as "result".
std::string resultReply(std::string_view id, std::string_view resultJson = "{}");
// A reply line with `id` and a fault of `code`.
std::string faultReply(std::string_view id, std::int64_t code);

}  // namespace testsupport
