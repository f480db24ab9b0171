#pragma once

// This process's resident memory, as /proc/self/status tells it, for benchmarks that bound how
// much a piece of work may grow it.

#include <cstdint>
#include <functional>
#include <optional>

namespace benchsupport {

// Resident bytes now (VmRSS).
std::int64_t residentBytes();
// The peak of resident bytes (VmHWM) since the process started or the last reset.
std::int64_t peakResidentBytes();
// Lets the peak start again from the current resident size (Linux 4.0 on); false when the
// kernel refused, and the peak then still counts from the start.
bool resetPeakResidentSize();

// How many bytes the peak resident set grows above the resident set while a piece of work runs,
// measured in a child process of its own so that nothing else of this one counts: the child
// runs `setUp`, which makes what the work needs and answers the work, trims its heap, resets its
// peak and runs the work. Fork only while this process has no other threads. None when the work
// answers false or the child fails.
std::optional<double> peakGrowthInChild(const std::function<std::function<bool()>()>& setUp);

}  // namespace benchsupport
