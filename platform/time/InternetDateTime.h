#pragma once

#include <chrono>
#include <string>

namespace platform {

// `time` as RFC 3339 text in UTC with milliseconds: "2026-12-16T10:00:00.123Z". Thread-safe.
std::string formatInternetDateTime(std::chrono::system_clock::time_point time);

}  // namespace platform
