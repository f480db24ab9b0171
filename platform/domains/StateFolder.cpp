#include "platform/domains/StateFolder.h"

#include <cstdlib>
#include <string>

namespace platform::domains {
namespace {

std::optional<std::filesystem::path> nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> configuredFolder() {
  if (auto dir = nonEmptyVariable("FILE_PROVIDER_STATE_DIR")) return dir;
  if (auto state = nonEmptyVariable("XDG_STATE_HOME")) return *state / "file-provider";
  if (auto home = nonEmptyVariable("HOME")) return *home / ".local" / "state" / "file-provider";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> stateFolder() {
  auto folder = configuredFolder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  // Root paths are stored in the registry, so a relative setting must not depend on the
  // working folder of whoever reads them later.
  auto absolute = std::filesystem::absolute(*folder, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

}  // namespace platform::domains
