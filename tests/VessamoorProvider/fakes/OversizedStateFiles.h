#pragma once

// State files too long to read, for the tests of what reads them.

#include <cstdint>
#include <string>

#include "macos/VessamoorProvider/internal/EnumerationState.h"

namespace testsupport {

struct OversizedStateFile {
  std::string name;
  std::uintmax_t bytes;
};

// Larger than memory, and just past the longest state file read. Made sparse, they take no disk.
inline const OversizedStateFile kOversizedStateFiles[] = {
    {"larger than memory", std::uintmax_t{64} << 30},
    {"just past the bound", vessamoor::kMaximumEnumerationStateBytes + 1},
};

}  // namespace testsupport
