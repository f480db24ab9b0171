// Runs a program with small tmpfs file systems mounted over some folders, seen by it alone:
//
//   in_small_tmpfs <size> <folder>... -- <program> [<argument>...]
//
// It enters a mount namespace of its own, mounts a tmpfs of <size> (as mount(8) takes it:
// "256k") over each folder, then becomes the program (same process, so the caller's pid and pipes
// stay the program's). Where mounting is not allowed it exits with status 77 and says why.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kCannotMount = 77;

int refuse(const char* what) {
  std::fprintf(stderr, "in_small_tmpfs: %s: %s\n", what, std::strerror(errno));
  return kCannotMount;
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 2;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (argc < 5 || separator == 2 || separator + 1 >= argc) {
    std::fprintf(stderr, "usage: in_small_tmpfs <size> <folder>... -- <program> [<argument>...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare");
  // Nothing mounted here may reach the caller's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("private");
  const std::string options = std::string("size=") + argv[1];
  for (int i = 2; i < separator; ++i) {
    if (::mount("tmpfs", argv[i], "tmpfs", 0, options.c_str()) != 0) return refuse(argv[i]);
  }
  ::execv(argv[separator + 1], argv + separator + 1);
  return refuse(argv[separator + 1]);
}
