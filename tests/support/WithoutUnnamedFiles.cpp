// Runs a program as if every file system refused unnamed files (O_TMPFILE), as FUSE and some
// network file systems do (see UnnamedFileRefusal.h):
//
//   without_unnamed_files <program> [<argument>...]
//
// It sets the refusal, then becomes the program (same process, so the caller's pid and pipes
// stay the program's); the refusal holds for the program and whatever it starts. No privilege is
// needed. Where the refusal cannot be set it exits with status 77 and says why.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/UnnamedFileRefusal.h"

namespace {

constexpr int kCannotRefuse = 77;

int fail(const char* what, int error) {
  std::fprintf(stderr, "without_unnamed_files: %s: %s\n", what, std::strerror(error));
  return kCannotRefuse;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_unnamed_files <program> [<argument>...]\n");
    return 2;
  }
  if (const int error = testsupport::refuseUnnamedFilesFromThisThreadOn(); error != 0) {
    return fail("seccomp", error);
  }
  ::execv(argv[1], argv + 1);
  return fail(argv[1], errno);
}
