#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

using namespace std::chrono_literals;

// Runs `body` in a forked child process and answers the text it returned, or a text that says
// how the child ended otherwise. The child has this thread alone, so it may change process-wide
// settings (resource limits, signal dispositions, mount namespaces) without touching the test;
// it must not start threads. A child still running after `limit` is ended by SIGALRM.
std::string inChildProcess(const std::function<std::string()>& body,
                           std::chrono::seconds limit = 30s);

}  // namespace testsupport
