#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/Error.h"

namespace platform::domains {

// One registered domain as the registry file keeps it; member names are the file's keys.
struct DomainRecord {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;
  bool disconnected = false;
  std::string disconnectReason;
  // Absolute path of the domain's root folder.
  std::string rootPath;
  // Item identifier to its path relative to `rootPath`.
  std::map<std::string, std::string> items;
  // Container identifier to the number of times its enumerator was signalled.
  std::map<std::string, std::int64_t> signalCount;
  // "<error domain> <code>" to the number of times that error was signalled resolved.
  std::map<std::string, std::int64_t> resolvedErrors;
};

template <class T>
using Result = std::variant<T, Error>;

// Reads the registry text: {"domains":[...]}. Unknown members are ignored and a null member
// counts as absent; a domain needs its "identifier", every other member has a default. Any other
// shape is an error naming `fileName`, which is used for the message only.
[[nodiscard]] Result<std::vector<DomainRecord>> parseRegistry(std::string_view json,
                                                              std::string_view fileName);

// The registry text in compact JSON; none when a text in it is not valid UTF-8.
std::optional<std::string> encodeRegistry(const std::vector<DomainRecord>& domains);

}  // namespace platform::domains
