#include "tests/support/FolderWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fd/UniqueFd.h"

namespace testsupport {

namespace {

bool isEmpty(const std::filesystem::path& folder) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(folder, error);
  return !error && empty;
}

}  // namespace

bool waitUntilEmpty(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
    return false;
  }
  // Looked at only once the watch is on, so that no removal falls between the two.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!isEmpty(folder)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{watch.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    // What the events say is not needed: each one is a reason to look again.
    std::array<char, 4096> events;
    while (::read(watch.get(), events.data(), events.size()) > 0) {
    }
  }
  return true;
}

}  // namespace testsupport
