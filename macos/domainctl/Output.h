#pragma once

#include <string_view>

namespace domainctl {

// The tool's one line per run. A success line goes through the buffered standard output, which
// the process exit flushes; an error line goes to standard error in one write. Each adds the one
// line feed itself. Main thread only.
void writeOutputLine(std::string_view text);
void writeErrorLine(std::string_view text);

}  // namespace domainctl
