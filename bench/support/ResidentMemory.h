#pragma once

// This process's resident memory, as /proc/self/status tells it, for benchmarks that bound how
// much a piece of work may grow it.

#include <cstdint>

namespace benchsupport {

// Resident bytes now (VmRSS).
std::int64_t residentBytes();
// The peak of resident bytes (VmHWM) since the process started or the last reset.
std::int64_t peakResidentBytes();
// Lets the peak start again from the current resident size (Linux 4.0 on); false when the
// kernel refused, and the peak then still counts from the start.
bool resetPeakResidentSize();

}  // namespace benchsupport
