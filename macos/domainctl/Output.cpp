#include "macos/domainctl/Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace domainctl {

void writeOutputLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t done = 0;
  // One write; the loop only finishes a write that the system cut short.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

platform::Error encodingError() {
  return platform::Error(platform::kCocoaErrorDomain, 4866,
                         "The data couldn\u2019t be written because it isn\u2019t in the correct "
                         "format.");
}

}  // namespace domainctl
