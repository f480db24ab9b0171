/*
 * Reads Info.plist values of a bundle folder with libplist, parsing the whole file anew for each
 * query. It finds the process's own bundle from the executable link under /proc, unless a test has
 * set an override, which is guarded by a mutex.
 */
#include "platform/bundle/Bundle.h"

#include <plist/plist.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd/WholeFile.h"

namespace platform {
namespace {

std::mutex mainBundleMutex;
std::filesystem::path mainBundleOverride;  // empty: derived from the executable

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The longest Info.plist read.
constexpr std::size_t kMaximumInfoPlistBytes = 16u * 1024 * 1024;

PlistPtr readPlist(const std::filesystem::path& file) {
  const WholeFile read = readWholeFile(file, kMaximumInfoPlistBytes);
  const std::string& bytes = read.bytes;
  // A failed read or an empty file gives no plist without calling the parser.
  if (read.error != 0 || bytes.empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

}  // namespace

Bundle Bundle::main() {
  {
    std::lock_guard lock(mainBundleMutex);
    // The lock covers only the read of the override; the executable lookup uses no shared state.
    if (!mainBundleOverride.empty()) return Bundle(mainBundleOverride);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the executable's link cannot be read, the working directory is used as the bundle.
  if (ec) return Bundle(std::filesystem::current_path(ec));
  return Bundle(exe.parent_path().parent_path().parent_path());
}

void Bundle::setMainBundlePathForTesting(std::filesystem::path path) {
  std::lock_guard lock(mainBundleMutex);
  mainBundleOverride = std::move(path);
}

std::optional<std::string> Bundle::stringForInfoKey(const std::string& key) const {
  auto root = readPlist(infoPlistPath());
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string result(value);
  std::free(value);  // libplist 2.2 hands out malloc'd strings
  return result;
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
  auto name = stringForInfoKey("CFBundleExecutable");
  // A name holding "/" is refused, so the executable always sits directly in Contents/MacOS.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return path_ / "Contents" / "MacOS" / *name;
}

}  // namespace platform
