/*
 * Starts a program through posix_spawn with pipes on its standard input and output, and on its
 * error output when asked, and waits for it to exit within a timeout. environmentWith builds the
 * child's environment from the current one plus the changes. spawnPiped hands the parent's pipe
 * ends back in a PipedChild. waitForChild turns the child's exit into a status number.
 */
#include "tests/support/PipedSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testsupport {

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  // The map merges repeated names and orders the result by name; an entry without '=' is dropped.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    // A change with a value sets or overrides a variable; one without a value removes it, even
    // when it is absent.
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

PipedChild spawnPiped(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
                      StandardError standardError, StandardInput standardInput) {
  // Ignored process-wide, so that writing to a child that has exited returns EPIPE instead of
  // killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto closeAll = [&] {
    for (int* pipe : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) ::close(pipe[i]);
      }
    }
  };
  const bool pipedError = standardError == StandardError::piped;
  // Every pipe is close-on-exec; the copies dup2 makes at 0, 1 and 2 do not carry that flag, so
  // only they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (pipedError && ::pipe2(err, O_CLOEXEC) != 0)) {
    const int error = errno;
    closeAll();
    throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
  }
  // O_NONBLOCK sits on the open file shared with the child's stdin, so the child's reads fail with
  // EAGAIN when no input is waiting.
  if (standardInput == StandardInput::nonBlocking &&
      ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0) {
    const int error = errno;
    closeAll();
    throw std::runtime_error(std::string("fcntl: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (pipedError) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    // Without a piped error stream, the child's stderr goes to /dev/null and error stays -1.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  auto environment = environmentWith(changes);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  // The arguments are copied to get the non-const char* that argv needs; argv[0] is the program
  // path.
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{path.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  PipedChild child;
  const int spawned =
      ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    closeAll();
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  }
  // The child's ends are its own now.
  ::close(in[0]);
  ::close(out[1]);
  if (pipedError) ::close(err[1]);
  child.input = in[1];
  child.output = out[0];
  child.error = err[0];
  return child;
}

std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout) {
  // Through syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A pidfd becomes readable when the process exits, which lets poll wait on the exit with a
  // timeout.
  if (pidfd < 0) return std::nullopt;
  pollfd exited{pidfd, POLLIN, 0};
  int ready;
  do {
    // Each retry after EINTR uses the full timeout again, so the wait can last longer than
    // timeout.
    ready = ::poll(&exited, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // On timeout the child is neither reaped nor killed.
  if (ready <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
