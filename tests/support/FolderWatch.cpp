#include "tests/support/FolderWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/fd/UniqueFd.h"

namespace testsupport {

namespace {

bool isEmpty(const std::filesystem::path& folder) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(folder, error);
  return !error && empty;
}

bool isWritten(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return !error && size > 0;
}

// Waits until `holds()`, looking again at each of `events` on `watched`, or until `timeout`
// passed; whether it holds. A path that cannot be watched counts as not holding.
template <class Condition>
bool waitUntil(const std::filesystem::path& watched, std::uint32_t events, Condition holds,
               std::chrono::milliseconds timeout) {
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), watched.c_str(), events) < 0) return false;
  // Looked at only once the watch is on, so that no event falls between the two.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{watch.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    // What the events say is not needed: each one is a reason to look again.
    std::array<char, 4096> read;
    while (::read(watch.get(), read.data(), read.size()) > 0) {
    }
  }
  return true;
}

}  // namespace

bool waitUntilEmpty(const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  return waitUntil(
      folder, IN_DELETE | IN_MOVED_FROM, [&] { return isEmpty(folder); }, timeout);
}

bool waitUntilExists(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  return waitUntil(
      file.parent_path(), IN_CREATE | IN_MOVED_TO, [&] { return std::filesystem::exists(file); },
      timeout);
}

bool waitUntilWritten(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  return waitUntil(
      file, IN_MODIFY, [&] { return isWritten(file); }, timeout);
}

}  // namespace testsupport
