#pragma once

#include <string>

namespace platform::fileprovider {

// The domain for which the system runs an extension. A plain value.
struct Domain {
  std::string identifier;
  std::string displayName;

  bool operator==(const Domain&) const = default;
};

}  // namespace platform::fileprovider
