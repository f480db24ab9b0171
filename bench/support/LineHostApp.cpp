/*
 * Runs a local line-oriented server on a Unix socket that answers requests in this process.
 * startLineHostApp binds backend.sock in the app group folder under the root and starts a detached
 * accept thread. Each connection gets a detached thread running serve, which gathers complete
 * lines, calls the answer once per line, and writes the joined replies in one write per read. The
 * answer is held by a shared_ptr that every thread copies, so it outlives the call that started
 * them.
 */
#include "bench/support/LineHostApp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/AppGroup.h"
#include "platform/fd/WriteAll.h"

namespace benchsupport {
namespace {

void serve(int connection, const HostAnswer& answer) {
  std::vector<char> buffer(65536);
  std::string pending, out;
  for (;;) {
    const ssize_t n = ::read(connection, buffer.data(), buffer.size());
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    // A partial last line stays in pending until a later read completes it. For example, a read of
    // "a\nb" answers "a" and keeps "b".
    std::size_t start = 0;
    out.clear();
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;
         start = feed + 1) {
      out += answer(std::string_view(pending).substr(start, feed - start));
    }
    pending.erase(0, start);
    // Nothing is written when every answer was empty, and a failed write ends the connection.
    if (!out.empty() && platform::writeAll(connection, out) != 0) break;
  }
  ::close(connection);
}

}  // namespace

void startLineHostApp(const std::filesystem::path& root, HostAnswer answer) {
  const auto path = root / vessamoor::kAppGroupIdentifier / "backend.sock";
  std::filesystem::create_directories(path.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must hold the path and its terminating nul, so a path that long or longer ends the
  // process.
  if (text.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "socket path too long: %s\n", text.c_str());
    std::exit(1);
  }
  // No nul is copied; the value-initialized address leaves the rest of sun_path zero, which
  // terminates the path.
  std::copy(text.begin(), text.end(), address.sun_path);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  auto shared = std::make_shared<const HostAnswer>(std::move(answer));
  std::thread([listener, shared] {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the accept loop, and the listener is left open.
      if (connection < 0) return;
      std::thread([connection, shared] { serve(connection, *shared); }).detach();
    }
  }).detach();
}

}  // namespace benchsupport
