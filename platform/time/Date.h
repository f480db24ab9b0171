#pragma once

#include <chrono>

namespace platform {

// A point in time as items and replies carry it, in UTC. Microseconds reach every four-digit
// year (0000 to 9999), which the clock's own nanoseconds do not.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace platform
