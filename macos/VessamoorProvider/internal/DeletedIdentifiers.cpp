/*
 * Finds the stored identifiers that the new listing lacks, each reported once.
 */
#include "macos/VessamoorProvider/internal/DeletedIdentifiers.h"

#include <string_view>
#include <unordered_set>

namespace vessamoor {

std::vector<platform::fileprovider::ItemIdentifier> deletedIdentifiers(
    const std::vector<std::string>& stored, const std::vector<RemoteItem>& listed) {
  // The views point into `listed` and `stored`, which outlive both sets within the call.
  std::unordered_set<std::string_view> present;
  present.reserve(listed.size());
  for (const RemoteItem& item : listed) present.insert(item.identifier);
  std::unordered_set<std::string_view> reported;
  std::vector<platform::fileprovider::ItemIdentifier> deleted;
  for (const std::string& identifier : stored) {
    // `reported` drops repeats. Stored {a, b, a} with listed {b} gives {a}.
    if (!present.contains(identifier) && reported.insert(identifier).second) {
      deleted.push_back(identifier);
    }
  }
  return deleted;
}

}  // namespace vessamoor
