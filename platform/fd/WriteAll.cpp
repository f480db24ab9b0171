#include "platform/fd/WriteAll.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// The loop itself: `attempt` writes from the given offset and answers what write(2) would.
// `wait` is asked after EAGAIN and answers 0 to go on or the errno that ends the loop.
template <class Attempt, class Wait>
int transferAll(std::string_view bytes, Attempt attempt, Wait wait) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = attempt(bytes.substr(done));
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) return EIO;
    const int failure = errno;
    if (failure == EINTR) continue;
    if (failure != EAGAIN && failure != EWOULDBLOCK) return failure;
    if (const int stop = wait(); stop != 0) return stop;
  }
  return 0;
}

}  // namespace

int writeAll(int fd, std::string_view bytes) {
  return transferAll(
      bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); },
      [] { return EAGAIN; });  // a non-blocking descriptor that is full: not ours to wait on
}

int writeAllWaiting(int fd, std::string_view bytes) {
  return transferAll(
      bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); },
      [fd] {
        pollfd entry{fd, POLLOUT, 0};
        // Writable, or an error that the next write reports.
        return ::poll(&entry, 1, -1) < 0 && errno != EINTR ? errno : 0;
      });
}

int sendAll(int socket, std::string_view bytes, std::chrono::milliseconds stallLimit,
            const std::function<void()>& beforeWaiting) {
  return transferAll(
      bytes,
      [socket](std::string_view rest) {
        return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      },
      [socket, stallLimit, &beforeWaiting] {
        if (beforeWaiting) beforeWaiting();
        // The limit runs from the last progress: each wait is a fresh one.
        const auto deadline = std::chrono::steady_clock::now() + stallLimit;
        for (;;) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left <= std::chrono::milliseconds::zero()) return ETIMEDOUT;
          pollfd entry{socket, POLLOUT, 0};
          const int ready = ::poll(
              &entry, 1, static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
          if (ready > 0) return 0;  // writable, or an error that the next send reports
          if (ready < 0 && errno != EINTR) return errno;
        }
      });
}

}  // namespace platform
