#pragma once

// The errors of the File Provider domain, "NSFileProviderErrorDomain", that an extension hands
// the system.

#include <cstdint>
#include <memory>

#include "platform/error/Error.h"
#include "platform/fileprovider/Item.h"

namespace platform::fileprovider {

// The codes used here, with the platform's numbers.
enum class ErrorCode : std::int64_t {
  notAuthenticated = -1000,
  filenameCollision = -1001,
  syncAnchorExpired = -1002,
  serverUnreachable = -1004,
  noSuchItem = -1005,
  deletionRejected = -1006,
  cannotSynchronize = -2005,
  excludedFromSync = -2010,
};

// The user-info key under which a rejected deletion carries the item that stays.
inline constexpr const char* kErrorItemKey = "NSFileProviderErrorItem";

// An error of the File Provider domain with `code` and an empty user-info dictionary.
[[nodiscard]] Error makeError(ErrorCode code);

// The error for a deletion that was rejected: code deletionRejected, with `keptItem` (the item
// that remains) in its user info under kErrorItemKey as a std::shared_ptr<const Item>.
[[nodiscard]] Error makeRejectedDeletionError(std::shared_ptr<const Item> keptItem);

// The item a rejected-deletion error carries, or null when it carries none.
std::shared_ptr<const Item> rejectedDeletionItem(const Error& error);

}  // namespace platform::fileprovider
