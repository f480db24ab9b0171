/*
 * Reads this process's resident and peak resident sizes from the kB fields of /proc/self/status
 * and resets the peak through /proc/self/clear_refs. peakGrowthInChild forks; the child runs
 * setUp, trims its heap, resets the peak, runs the work and writes peak minus starting resident
 * size as a double into a pipe. The parent reads that double, then reaps the child.
 */
#include "bench/support/ResidentMemory.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace benchsupport {
namespace {

// A "<name> <n> kB" field of /proc/self/status, in bytes; 0 when missing.
std::int64_t statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind(name, 0) == 0 tests for the prefix, and atoll skips the padding, so "VmRSS:    1234
    // kB" gives 1234 * 1024 = 1263616.
    if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name)) * 1024;
  }
  return 0;
}

}  // namespace

std::int64_t residentBytes() {
  return statusField("VmRSS:");
}

std::int64_t peakResidentBytes() {
  return statusField("VmHWM:");
}

bool resetPeakResidentSize() {
  // Writing 5 resets the peak resident set (VmHWM) to the current one.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::optional<double> peakGrowthInChild(const std::function<std::function<bool()>()>& setUp) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const auto work = setUp();
    ::malloc_trim(0);
    const bool reset = resetPeakResidentSize();
    const std::int64_t before = residentBytes();
    const bool ok = work();
    // The baseline is the size after setUp and the reset, so only what the work adds above it
    // counts.
    const auto grown = static_cast<double>(peakResidentBytes() - before);
    const bool sent =
        ok && reset && before > 0 && ::write(pipeFds[1], &grown, sizeof grown) == sizeof grown;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipeFds[1]);
  double grown = 0;
  // A child that exits without writing closes the pipe's last write end, so read returns 0 and got
  // is false.
  const bool got = pid > 0 && ::read(pipeFds[0], &grown, sizeof grown) == sizeof grown;
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!got) return std::nullopt;
  return grown;
}

}  // namespace benchsupport
