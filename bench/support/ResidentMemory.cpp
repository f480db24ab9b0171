#include "bench/support/ResidentMemory.h"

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
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace benchsupport
