/*
 * Two helpers for tests run work outside the test process. inChildProcess forks, runs a function
 * in the child, and reads the text the child returns over a pipe. runProgram spawns a program with
 * its standard output and error joined on one pipe. Both read the pipe until the child's end
 * closes, then reap the child with waitpid and retry on EINTR.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/fd/WriteAll.h"

// Read by runProgram to copy this process's environment.
extern char** environ;

namespace testsupport {
namespace {

// Reads `descriptor` to its end.
std::string readToEnd(int descriptor) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file (0) or any error other than EINTR ends the reading, with whatever text was read
    // so far.
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int waitFor(pid_t child) {
  int status = 0;
  // Retried only on EINTR. Any other waitpid failure leaves the status at 0, which reads as a
  // normal exit.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string inChildProcess(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int channel[2];
  // O_CLOEXEC keeps the pipe ends out of any program started elsewhere in the process.
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    // An exception must not leave the child: it would run on as a second copy of the tests.
    std::string text;
    try {
      text = body();
    } catch (const std::exception& failure) {
      text = std::string("child threw: ") + failure.what();
    } catch (...) {
      text = "child threw";
    }
    // Only write(2) beneath: safe in a child forked from threads.
    (void)platform::writeAll(channel[1], text);
    // No exit handlers: they belong to the parent's objects.
    ::_exit(0);
  }
  ::close(channel[1]);
  // End of file comes only when the child's write end closes at _exit, which needs the parent's
  // own copy closed just above.
  std::string text = readToEnd(channel[0]);
  ::close(channel[0]);
  const int status = waitFor(child);
  // A signal such as SIGALRM after `limit` replaces the text with its signal number. A normal exit
  // answers the text, even an empty one.
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> entries;
  // The inherited entries come first and the additions after them. A name given in both appears
  // twice.
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Copied so that .data() gives the non-const char* that posix_spawn takes.
  std::vector<std::string> arguments(argv);
  std::vector<char*> args;
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);

  ProgramRun run;
  int channel[2];
  // If no pipe can be made, the run answers exit status -1 and no output.
  if (::pipe2(channel, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on 1 and 2 lose close-on-exec, so the program keeps them while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDERR_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  if (spawned != 0) {
    ::close(channel[0]);
    // posix_spawn returns the error number itself rather than setting errno.
    run.output = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    return run;
  }
  run.output = readToEnd(channel[0]);
  ::close(channel[0]);
  const int status = waitFor(child);
  // -1 when the program did not exit normally, for example when a signal ended it.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace testsupport
