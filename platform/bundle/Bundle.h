#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// A bundle folder laid out as on the desktop platform: <bundle>/Contents/Info.plist and
// <bundle>/Contents/MacOS/<executable>. Reads its Info.plist (XML or binary) on every query, so
// a changed file is seen at once. Plain value; thread-safe for concurrent reads.
class Bundle {
 public:
  explicit Bundle(std::filesystem::path bundlePath) : path_(std::move(bundlePath)) {}

  // The bundle of this process: three components above its executable
  // (".../X.appex/Contents/MacOS/exe" gives ".../X.appex"), unless a test set another.
  static Bundle main();
  // For tests: makes `main()` answer `path`; an empty path restores the executable's bundle.
  static void setMainBundlePathForTesting(std::filesystem::path path);

  const std::filesystem::path& bundlePath() const { return path_; }
  std::filesystem::path infoPlistPath() const { return path_ / "Contents" / "Info.plist"; }

  // The value of a top-level Info.plist key when it is present and a string; otherwise none
  // (no file, an unreadable file, one that is no regular file (never waited on), one longer
  // than 16 MiB (never read), a missing key, a value of another type).
  std::optional<std::string> stringForInfoKey(const std::string& key) const;

  // The executable named by CFBundleExecutable, when the key is a non-empty string.
  std::optional<std::filesystem::path> executablePath() const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform
