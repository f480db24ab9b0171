#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace testsupport {

// Keeps every log entry of the process while it lives: installed as the process-wide sink on
// construction, the previous sink restored on destruction. Entries are kept as logged (before
// the line format escapes anything). Thread-safe.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<platform::LogEntry> entries() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // Messages at the given level, in order.
  std::vector<std::string> messages(platform::LogLevel level) const;
  // Waits until `count` messages at `level` that start with `prefix` were logged, or `timeout`
  // passed; whether they were.
  [[nodiscard]] bool waitForMessages(platform::LogLevel level, const std::string& prefix,
                                     std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<platform::LogSink> previous_;
};

}  // namespace testsupport
