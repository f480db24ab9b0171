/*
 * Hands each chunk read from a descriptor to a callback until end of input, a failed read, or a
 * signalled stop event.
 */
#include "tests/support/ReadUntilStopped.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace testsupport {

void readUntilStopped(int descriptor, int stopEvent,
                      const std::function<void(std::string_view piece)>& take) {
  char buffer[65536];
  for (;;) {
    pollfd waiting[2] = {{descriptor, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the stop descriptor ends reading, even while data still waits on the first one.
    if (waiting[1].revents != 0) return;
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    take(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

}  // namespace testsupport
