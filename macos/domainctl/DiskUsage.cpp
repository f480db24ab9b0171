/*
 * Implements the disk-usage command. It finds the domain's root folder and each requested item
 * through the platform manager, waiting on each lookup, and reads the root's volume capacity. It
 * then sums the allocated bytes below each location and writes all the figures as one JSON line.
 * Fetching of contents not on disk is switched off for the whole process before any measuring.
 */
#include "macos/domainctl/DiskUsage.h"

#include <sys/statvfs.h>

#include <limits>

#include "macos/domainctl/DomainCommands.h"
#include "macos/domainctl/DownloadedBytes.h"
#include "macos/domainctl/Output.h"
#include "macos/domainctl/Waiting.h"
#include "platform/error/CocoaError.h"
#include "platform/iopolicy/IoPolicy.h"
#include "platform/json/JsonWriter.h"

namespace domainctl {
namespace {

using Location = std::optional<std::filesystem::path>;

// Block count times block size, clamped to the largest int64 instead of wrapping: with blockSize 4
// and blocks 2^62, kMax / 4 is below 2^62, so the answer is INT64_MAX; a block size of 0 gives 0.
std::int64_t bytes(std::uint64_t blocks, std::uint64_t blockSize) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

std::optional<std::string> encode(const DiskUsage& usage) {
  platform::JsonWriter w;
  w.beginObject()
      .key("volumeTotalBytes")
      .number(usage.volumeTotalBytes)
      .key("volumeAvailableBytes")
      .number(usage.volumeAvailableBytes)
      .key("vessamoorBytes")
      .number(usage.vessamoorBytes)
      .key("bytesByItemIdentifier")
      .beginObject();
  for (const auto& [identifier, itemBytes] : usage.bytesByItemIdentifier) {
    w.key(identifier).number(itemBytes);
  }
  w.endObject().endObject();
  // None when the writer cannot encode, which the caller reports as invalid UTF-8; the item
  // identifiers come from the command line and are written as keys.
  return w.take();
}

}  // namespace

Location userVisibleURL(const std::string& itemIdentifier,
                        const platform::domains::FileProviderManager& manager) {
  return waitForCompletion<Location>([&](std::function<void(Location)> deliver) {
    // The error is not looked at: a failed request is simply no location.
    manager.getUserVisibleURL(itemIdentifier, [deliver = std::move(deliver)](
                                                  Location url, std::optional<platform::Error>) {
      deliver(std::move(url));
    });
  });
}

int printDiskUsage(const std::vector<std::string>& itemIdentifiers) {
  const auto manager = managerOrComplain();
  if (!manager) return 1;

  // Measuring must never fetch contents that are not on disk; the answer is not looked at.
  platform::setIoPolicy(platform::kIopolTypeVfsMaterializeDatalessFiles,
                        platform::kIopolScopeProcess, platform::kIopolMaterializeDatalessFilesOff);

  const auto root = userVisibleURL(platform::domains::kRootContainerItemIdentifier, *manager);
  // Without a root there is no volume to measure, so the command fails before any item is looked
  // up.
  if (!root) {
    writeErrorLine("the Vessamoor location has no folder on disk");
    return 1;
  }
  struct statvfs volume {};
  if (::statvfs(root->c_str(), &volume) != 0) {
    writeErrorLine("reading the disk capacity failed");
    return 1;
  }

  DiskUsage usage;
  for (const auto& identifier : itemIdentifiers) {
    const auto location = userVisibleURL(identifier, *manager);
    // A repeated identifier is looked up and measured again, and its new figure overwrites the
    // earlier entry.
    usage.bytesByItemIdentifier[identifier] = location ? downloadedBytes(*location) : 0;
  }
  // statvfs counts f_blocks and f_bavail in units of f_frsize; f_bavail is the part an
  // unprivileged user may still use.
  usage.volumeTotalBytes = bytes(volume.f_blocks, volume.f_frsize);
  usage.volumeAvailableBytes = bytes(volume.f_bavail, volume.f_frsize);
  usage.vessamoorBytes = downloadedBytes(*root);

  const auto text = encode(usage);
  if (!text) {
    writeErrorLine("encoding the disk usage failed: " +
                   platform::invalidUtf8Error().localizedDescription());
    return 1;
  }
  writeOutputLine(*text);
  return 0;
}

}  // namespace domainctl
