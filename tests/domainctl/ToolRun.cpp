/*
 * Starts the built tool as a child process with a chosen state folder, and collects its exit
 * status and both output streams. runTool builds argv and the environment, spawns the child with
 * its stdout and stderr on two pipes, and lets drain read both until each closes; only then does
 * waitpid reap the child. Reading both streams together keeps a child that fills one pipe from
 * stalling. jsonMembers and allocatedBytes turn the tool's JSON line and a file's size into values
 * the tests can compare. Each call uses only its own pipes and buffers.
 */
#include "tests/domainctl/ToolRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace domainctltest {
namespace {

// Polls both pipes and does one read per ready descriptor. End of file, or a read error other than
// EINTR, closes that descriptor and sets it to -1, which poll then ignores. The loop ends once
// both are closed.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    // A timeout of -1 makes poll wait until a pipe is ready.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& stateFolder,
                bool asUnprivilegedUser) {
  std::vector<std::string> argv;
  if (asUnprivilegedUser) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // posix_spawn does not search PATH, so argv[0] is a full path. With setpriv in front, the tool's
  // path becomes one of setpriv's arguments.
  argv.push_back(VESSAMOOR_DOMAINCTL);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  // Any inherited FILE_PROVIDER_STATE_DIR is dropped so the child sees only the test's folder. 24
  // is the length of the prefix, including "=".
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "FILE_PROVIDER_STATE_DIR=", 24) != 0) env.emplace_back(*e);
  }
  env.push_back("FILE_PROVIDER_STATE_DIR=" + stateFolder.string());

  // The pointers point into argv and env, which must outlive posix_spawn.
  std::vector<char*> argvPointers, envPointers;
  for (auto& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  for (auto& e : env) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of children spawned by other threads at the same time. A
  // leaked write end would keep a pipe open and hold drain. dup2 in the child clears the flag on
  // stdout and stderr only.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(),
                                    envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("cannot start the tool: ") + std::strerror(spawned));
  }
  ToolRun run;
  drain(outPipe[0], errPipe[0], run.out, run.err);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal number; for example, SIGKILL (9) gives
  // 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

// Each value is written back in minified form, so nested objects compare as compact text.
std::map<std::string, std::string> jsonMembers(const std::string& line) {
  std::map<std::string, std::string> members;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(line).get(object)) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return members;
  }
  for (auto field : object) members[std::string(field.key)] = simdjson::minify(field.value);
  return members;
}

std::int64_t allocatedBytes(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw std::runtime_error("lstat " + file.string());
  // lstat does not follow a final link, and st_blocks counts 512-byte units, so a sparse file
  // reports only its written blocks.
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

}  // namespace domainctltest
