#include "macos/domainctl/Output.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/fd/WriteAll.h"

namespace domainctl {

void writeOutputLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write; the loop only finishes a write that the system cut short. A line that cannot
  // be written has nowhere else to go.
  (void)platform::writeAll(STDERR_FILENO, line);
}

}  // namespace domainctl
