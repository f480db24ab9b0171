#pragma once

#include <string>

namespace platform::fileprovider {

// An item's identifier: a text chosen by the extension, except for the three containers below,
// whose texts the platform chooses. Compared as exact texts.
using ItemIdentifier = std::string;

inline constexpr const char* kRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

}  // namespace platform::fileprovider
