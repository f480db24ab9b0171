#include "tests/VessamoorProvider/fakes/WallClockShift.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::int64_t> wallClockOffsetNanoseconds{0};

}  // namespace

// Defined in the program, this takes the place of the C library's function for every caller
// that the dynamic linker binds. It asks the kernel directly and moves the wall clocks only.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  const long result = ::syscall(SYS_clock_gettime, clock, time);
  if (result != 0) return -1;
  const std::int64_t offset = wallClockOffsetNanoseconds.load();
  if (offset != 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    const std::int64_t nanoseconds =
        static_cast<std::int64_t>(time->tv_sec) * 1'000'000'000 + time->tv_nsec + offset;
    // Floor division, so that a time before the epoch keeps 0 <= tv_nsec < 1e9.
    std::int64_t seconds = nanoseconds / 1'000'000'000;
    std::int64_t rest = nanoseconds % 1'000'000'000;
    if (rest < 0) {
      rest += 1'000'000'000;
      seconds -= 1;
    }
    time->tv_sec = static_cast<time_t>(seconds);
    time->tv_nsec = static_cast<long>(rest);
  }
  return 0;
}

namespace testsupport {

ScopedWallClockShift::ScopedWallClockShift(std::chrono::nanoseconds offset) {
  wallClockOffsetNanoseconds.store(offset.count());
}

ScopedWallClockShift::~ScopedWallClockShift() {
  wallClockOffsetNanoseconds.store(0);
}

}  // namespace testsupport
