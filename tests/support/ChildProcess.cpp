#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

std::string inChildProcess(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    const std::string text = body();
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t written = ::write(channel[1], text.data() + sent, text.size() - sent);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      sent += static_cast<std::size_t>(written);
    }
    // No exit handlers: they belong to the parent's objects.
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

}  // namespace testsupport
