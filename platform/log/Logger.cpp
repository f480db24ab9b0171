#include "platform/log/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/time/InternetDateTime.h"

namespace platform {
namespace {

std::mutex sinkMutex;
std::shared_ptr<LogSink> installedSink;  // null: standard error

std::shared_ptr<LogSink> currentSink() {
  std::lock_guard lock(sinkMutex);
  return installedSink;
}

// JOURNAL_STREAM is "<device>:<inode>" of the stream systemd connected; it only counts when
// standard error still is that stream (a redirection in between would not be).
bool standardErrorIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr || *value == '\0') return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::defaultLevel:
      return "default";
    case LogLevel::error:
      return "error";
  }
  return "default";
}

int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return 7;
    case LogLevel::info:
      return 6;
    case LogLevel::defaultLevel:
      return 5;
    case LogLevel::error:
      return 3;
  }
  return 5;
}

std::string formatLogLine(const LogEntry& entry) {
  std::string line;
  line.reserve(64 + entry.message.size());
  line += formatInternetDateTime(entry.time);
  line += ' ';
  line += logLevelName(entry.level);
  line += " [";
  line += entry.subsystem;
  line += ':';
  line += entry.category;
  line += "] ";
  for (char c : entry.message) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line;
}

void StandardErrorLogSink::write(const LogEntry& entry) {
  static const bool journal = standardErrorIsJournal();
  std::string line;
  if (journal) {
    line += '<';
    line += std::to_string(journalPriority(entry.level));
    line += '>';
  }
  line += formatLogLine(entry);
  line += '\n';
  // One write per line so that lines of concurrent threads never interleave.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex);
  std::swap(installedSink, sink);
  return sink;
}

void Logger::log(LogLevel level, std::string_view message) const {
  LogEntry entry{std::chrono::system_clock::now(), level, subsystem_, category_,
                 std::string(message)};
  if (auto sink = currentSink()) {
    sink->write(entry);
  } else {
    StandardErrorLogSink().write(entry);
  }
}

class ScopedLogCapture::Sink final : public LogSink {
 public:
  void write(const LogEntry& entry) override {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
  }
  mutable std::mutex mutex;
  std::vector<LogEntry> entries;
};

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = setLogSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
  setLogSink(previous_);
}

std::vector<LogEntry> ScopedLogCapture::entries() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->entries;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.message);
  return out;
}

std::vector<std::string> ScopedLogCapture::messages(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& e : entries()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

void ScopedLogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->entries.clear();
}

}  // namespace platform
