#include "tests/support/UnnamedFileRefusal.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the architecture's seccomp number is not known here"
#endif

// The bit that O_TMPFILE adds to O_DIRECTORY.
constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;

// Where the low 32 bits of system call argument `index` lie.
constexpr unsigned argumentLow(unsigned index) {
  const auto offset =
      static_cast<unsigned>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return offset + 4;
#else
  return offset;
#endif
}

sock_filter load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter answer(unsigned value) {
  return BPF_STMT(BPF_RET | BPF_K, value);
}

// A jump from `at` (the index it will have) to `yes` or `no`.
sock_filter jump(unsigned short code, unsigned value, std::size_t at, std::size_t yes,
                 std::size_t no) {
  return BPF_JUMP(BPF_JMP | code | BPF_K, value, static_cast<unsigned char>(yes - at - 1),
                  static_cast<unsigned char>(no - at - 1));
}

// The filter: opens with O_TMPFILE refused, openat2 (whose flags lie behind a pointer, out of a
// filter's sight) reported missing, so that callers fall back to openat; all else allowed.
std::vector<sock_filter> filter() {
  // The calls whose flags are looked at, and the argument that holds them.
  struct Open {
    unsigned number;
    unsigned flagsArgument;
  };
  std::vector<Open> opens = {{__NR_openat, 2}};
#ifdef __NR_open
  opens.push_back({__NR_open, 1});
#endif
  // Layout: the architecture's check, the number, openat2, three instructions per open, then
  // the three answers.
  const std::size_t allow = 4 + 3 * opens.size();
  const std::size_t refuse = allow + 1;
  const std::size_t missing = allow + 2;
  std::vector<sock_filter> program;
  program.push_back(load(offsetof(seccomp_data, arch)));
  program.push_back(jump(BPF_JEQ, kArchitecture, program.size(), program.size() + 1, allow));
  program.push_back(load(offsetof(seccomp_data, nr)));
  program.push_back(jump(BPF_JEQ, __NR_openat2, program.size(), missing, program.size() + 1));
  for (const Open& open : opens) {
    const std::size_t next = program.size() + 3;
    program.push_back(jump(BPF_JEQ, open.number, program.size(), program.size() + 1, next));
    program.push_back(load(argumentLow(open.flagsArgument)));
    program.push_back(jump(BPF_JSET, kTmpfileBit, program.size(), refuse, allow));
  }
  program.push_back(answer(SECCOMP_RET_ALLOW));
  program.push_back(answer(SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)));
  program.push_back(answer(SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  return program;
}

}  // namespace

bool makesUnnamedFiles(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int refuseUnnamedFilesFromThisThreadOn() {
  std::vector<sock_filter> program = filter();
  sock_fprog filterProgram{static_cast<unsigned short>(program.size()), program.data()};
  // Without privileges, a filter may be set only by a thread that can gain none by exec.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // Without SECCOMP_FILTER_FLAG_TSYNC the filter is the calling thread's alone.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filterProgram) != 0) return errno;
  return 0;
}

}  // namespace testsupport
