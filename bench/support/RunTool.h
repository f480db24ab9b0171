#pragma once

// Running a command line tool that a benchmark times or compares with (cp, curl, du, node).

#include <string>
#include <vector>

namespace benchsupport {

// Runs `argv` (argv[0] looked up in PATH, with this process's environment and standard error)
// and waits for it; what it wrote to its standard output. Throws std::runtime_error
// "<argv[0]> failed" when it cannot start or does not exit with 0.
std::string runTool(const std::vector<std::string>& argv);

}  // namespace benchsupport
