#pragma once

// Starts a program with its standard input, output and error on pipes of the caller's: the one
// way the test drivers start the extension program.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Variables to set (a value) or unset (none), on top of this process's environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment of this process with `changes` applied, as "NAME=value" texts.
[[nodiscard]] std::vector<std::string> environmentWith(const EnvironmentChanges& changes);

// A started program and the caller's ends of its pipes, which the caller owns and closes.
struct PipedChild {
  pid_t pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output
  int error = -1;   // its standard error; -1 when discarded
};

// Where the program's standard error goes: to a pipe of the caller's, or to /dev/null.
enum class StandardError { piped, discarded };

// The mode of the program's standard input: as pipes come, or non-blocking, as when another
// process that shares its open file description (a system written for an event loop) set
// O_NONBLOCK on it.
enum class StandardInput { blocking, nonBlocking };

// Starts `program` with `arguments` (after argv[0]) and `changes` to the environment. Every pipe
// end is close-on-exec, so a program started later does not hold these open. Ignores SIGPIPE in
// this process: a program that died must fail the test that wrote to it, not end the test
// program. Throws std::runtime_error when the pipes cannot be made or the program cannot start,
// leaving nothing open.
[[nodiscard]] PipedChild spawnPiped(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const EnvironmentChanges& changes,
                                    StandardError standardError = StandardError::piped,
                                    StandardInput standardInput = StandardInput::blocking);

// Waits up to `timeout` for the child `pid` to end and reaps it: its exit status, or 128 plus
// the signal that ended it; none when it is still running (or is not this process's child).
[[nodiscard]] std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace testsupport
