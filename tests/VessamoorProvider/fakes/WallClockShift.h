#pragma once

#include <chrono>

namespace testsupport {

// Moves the wall clock of this process (CLOCK_REALTIME, and so std::chrono::system_clock) by an
// offset for its lifetime, as if someone set the system's clock; the monotonic clock is left
// alone. It works by standing in for clock_gettime in the test program, so it reaches every
// caller that asks through the dynamic linker (the C++ runtime does). One at a time.
class ScopedWallClockShift {
 public:
  explicit ScopedWallClockShift(std::chrono::nanoseconds offset);
  ~ScopedWallClockShift();
  ScopedWallClockShift(const ScopedWallClockShift&) = delete;
  ScopedWallClockShift& operator=(const ScopedWallClockShift&) = delete;
};

}  // namespace testsupport
