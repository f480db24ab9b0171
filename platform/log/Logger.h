#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The four levels of the system log, lowest first.
enum class LogLevel { debug, info, defaultLevel, error };

// The level's name as written in a log line: "debug", "info", "default", "error".
std::string_view logLevelName(LogLevel level);

struct LogEntry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

// Where log entries go. Implementations must be safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;
};

// Writes one line per entry to standard error:
//   <time> <level> [<subsystem>:<category>] <message>
// with a "<priority>" prefix when standard error is the systemd journal.
class StandardErrorLogSink final : public LogSink {
 public:
  void write(const LogEntry& entry) override;
};

// The line for an entry, without the journal prefix or the final line feed. A line feed in the
// message is written as the two characters "\n" so that one entry stays one line.
std::string formatLogLine(const LogEntry& entry);

// The sd-daemon priority of a level: debug 7, info 6, default 5, error 3.
int journalPriority(LogLevel level);

// Installs the process-wide sink (null restores standard error) and returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// A named log stream, like a subsystem-and-category logger. Cheap to copy; thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::defaultLevel, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// For tests: keeps every entry; installed process-wide for its lifetime and the previous sink
// restored on destruction.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // Messages at the given level, in order.
  std::vector<std::string> messages(LogLevel level) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace platform
