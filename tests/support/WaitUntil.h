#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits until `condition` holds, looking every `step` (0: again at once); false when `timeout`
// passed first. For states that announce no event of their own, such as a progress's counts.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60),
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (step.count() > 0) {
      std::this_thread::sleep_for(step);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace testsupport
