#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Runs `body` in a forked child process and answers the text it returned, or a text that says
// how the child ended otherwise. The child has this thread alone, so it may change process-wide
// settings (resource limits, signal dispositions, mount namespaces) without touching the test;
// it must not start threads. A child still running after `limit` is ended by SIGALRM; one whose
// body throws answers "child threw: " and what the exception says.
std::string inChildProcess(const std::function<std::string()>& body,
                           std::chrono::seconds limit = 30s);

// How a program run ended: its exit status (-1 when a signal ended it) and what it wrote to its
// standard output and error, in one text.
struct ProgramRun {
  int exitStatus = -1;
  std::string output;
};

// Runs `argv` (argv[0] a path) with the environment of this process plus `environment`, reads its
// output to the end and waits for it.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace testsupport
