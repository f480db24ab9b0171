#include "macos/VessamoorProvider/internal/ReplyIdentifierGuess.h"

namespace vessamoor {
namespace {

// How many leading members of a reply the look goes through: the host app writes "jsonrpc" and
// "id" first.
constexpr int kGuessedMembers = 4;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::string> guessReplyIdentifier(std::string_view line) {
  std::size_t at = 0;
  const auto skipSpace = [&] {
    while (at < line.size() && isJsonSpace(line[at])) ++at;
  };
  // A string without a backslash, from its opening quote; none otherwise.
  const auto plainString = [&]() -> std::optional<std::string_view> {
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    const std::size_t close = line.find_first_of("\"\\", at + 1);
    if (close == std::string_view::npos || line[close] != '"') return std::nullopt;
    const std::string_view contents = line.substr(at + 1, close - at - 1);
    at = close + 1;
    return contents;
  };
  skipSpace();
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  for (int members = 0; members < kGuessedMembers; ++members) {
    skipSpace();
    const auto name = plainString();
    if (!name) return std::nullopt;
    skipSpace();
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    skipSpace();
    if (*name == "id") {
      const auto id = plainString();
      if (!id) return std::nullopt;
      return std::string(*id);
    }
    // A value other than a plain string, number or literal ends the look.
    if (at < line.size() && line[at] == '"') {
      if (!plainString()) return std::nullopt;
    } else {
      const std::size_t end = line.find_first_of(",} \t\n\r", at);
      if (end == std::string_view::npos || end == at ||
          line.substr(at, end - at).find_first_of("{[\"") != std::string_view::npos) {
        return std::nullopt;
      }
      at = end;
    }
    skipSpace();
    if (at >= line.size() || line[at] != ',') return std::nullopt;
    ++at;
  }
  return std::nullopt;
}

}  // namespace vessamoor
