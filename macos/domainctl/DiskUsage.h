#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/domains/FileProviderManager.h"

namespace domainctl {

// What the domain takes on disk and what its volume offers, in bytes.
struct DiskUsage {
  std::int64_t volumeTotalBytes = 0;
  std::int64_t volumeAvailableBytes = 0;
  std::int64_t vessamoorBytes = 0;
  // One entry per distinct identifier asked for; 0 for an item with no location on disk.
  std::map<std::string, std::int64_t> bytesByItemIdentifier;
};

// The "disk-usage" command: measures the domain's root folder and each named item (in order, a
// repeated identifier measured again and kept once) and writes the figures as one compact JSON
// line. Returns 0 after the line, 1 after an error line. Main thread only.
int printDiskUsage(const std::vector<std::string>& itemIdentifiers);

// The item's location on disk as the manager gives it, or none; waits without a time limit.
std::optional<std::filesystem::path> userVisibleURL(
    const std::string& itemIdentifier, const platform::domains::FileProviderManager& manager);

}  // namespace domainctl
