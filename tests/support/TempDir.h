#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the temporary directory (platform::temporaryDirectory: TMPDIR, else
// /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable for its lifetime and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `text` to `file`, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& text);

// Makes `file` a sparse file of `bytes` bytes, creating its parent folders: it takes no disk, and
// reads as zeros.
void makeSparseFile(const std::filesystem::path& file, std::uintmax_t bytes);

// The bytes of `file`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// The names of what `folder` holds, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// Lays out <bundle>/Contents/Info.plist with the given <dict> body (XML fragments).
void writeInfoPlist(const std::filesystem::path& bundle, const std::string& dictBody);

}  // namespace testsupport
