#pragma once

#include <string>

#include "platform/fileprovider/ItemIdentifier.h"

namespace vessamoor {

// The host app's name for the root container.
inline constexpr const char* kHostRootIdentifier = "root";

// An identifier as the host app knows it: the root container's (exact text) is "root", any other
// is sent as the system gave it. Log lines and reports keep the system's text.
inline std::string hostIdentifier(const platform::fileprovider::ItemIdentifier& identifier) {
  return identifier == platform::fileprovider::kRootContainerItemIdentifier ? kHostRootIdentifier
                                                                            : identifier;
}

}  // namespace vessamoor
