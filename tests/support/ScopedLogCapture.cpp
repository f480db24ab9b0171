/*
 * Collects log entries by swapping a shared in-memory sink in for the process-wide one for the
 * capture's lifetime; one mutex guards the entry list, and a condition variable wakes waiters on
 * every write.
 */
#include "tests/support/ScopedLogCapture.h"

#include <condition_variable>
#include <mutex>

namespace testsupport {

class ScopedLogCapture::Sink final : public platform::LogSink {
 public:
  void write(const platform::LogEntry& entry) override {
    {
      std::lock_guard lock(mutex);
      entries.push_back(entry);
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    logged.notify_all();
  }
  mutable std::mutex mutex;
  std::condition_variable logged;
  std::vector<platform::LogEntry> entries;
};

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = platform::setLogSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
  platform::setLogSink(previous_);
}

// Copies the list under the lock, so callers iterate over it without holding the lock.
std::vector<platform::LogEntry> ScopedLogCapture::entries() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->entries;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.message);
  return out;
}

std::vector<std::string> ScopedLogCapture::messages(platform::LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& e : entries()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

bool ScopedLogCapture::waitForMessages(platform::LogLevel level, const std::string& prefix,
                                       std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  // Recounts all entries on each wake; rfind(prefix, 0) == 0 tests for a prefix, so an empty
  // prefix matches every message at the level.
  return sink_->logged.wait_for(lock, timeout, [&] {
    std::size_t found = 0;
    for (const auto& e : sink_->entries) {
      if (e.level == level && e.message.rfind(prefix, 0) == 0) ++found;
    }
    return found >= count;
  });
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->entries.clear();
}

}  // namespace testsupport
