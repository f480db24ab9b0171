#pragma once

#include <cstdint>
#include <filesystem>

namespace domainctl {

// The bytes allocated on disk (blocks × 512, not the length) to the regular files below
// `folder`, hidden ones included. Reads metadata only and never opens a file. Symbolic links are
// neither followed nor counted, `folder` itself included; a folder that cannot be read is left
// out and the walk goes on. 0 when `folder` cannot be walked (it is missing or not a folder).
// Below `folder`, each folder is opened from its parent's descriptor, so one swapped for a link
// during the walk is not walked into; one descriptor stays open per level still being walked.
std::int64_t downloadedBytes(const std::filesystem::path& folder);

}  // namespace domainctl
