#pragma once

namespace platform {

// The process I/O policy that keeps file-system access from fetching the contents of files that
// are not on disk (dataless files).
inline constexpr int kIopolTypeVfsMaterializeDatalessFiles = 3;
inline constexpr int kIopolScopeProcess = 0;
inline constexpr int kIopolMaterializeDatalessFilesOff = 1;

// Linux has no dataless files: nothing is ever fetched by looking at a file, so there is nothing
// to switch off and the call does nothing. It answers 0 (success) as the platform call does.
inline int setIoPolicy(int /*type*/, int /*scope*/, int /*policy*/) {
  return 0;
}

}  // namespace platform
