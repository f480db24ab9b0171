#pragma once

#include <functional>
#include <string_view>

namespace testsupport {

// Reads `descriptor` until it ends, a read fails, or `stopEvent` (an eventfd) is signalled,
// handing each piece read to `take` as it comes. Waits in poll on both, so that a stop ends a wait
// at once. Closes neither descriptor. For a thread of a test's own that reads a program's output.
void readUntilStopped(int descriptor, int stopEvent,
                      const std::function<void(std::string_view piece)>& take);

}  // namespace testsupport
