#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

// The line for an entry, without the journal prefix or the final line feed. Control characters
// of the message are escaped, so that one entry stays one line and nothing in it reaches a
// terminal as a command: a line feed is written as the two characters "\n", a carriage return
// and a tab as "\r" and "\t", every other C0 control, DEL and each C1 control (as UTF-8) as
// "\x" and two hexadecimal digits of each byte.
std::string formatLogLine(const LogEntry& entry);

// A text that came from outside the process (the host app, a server, a file), made fit for a
// log argument: control characters and the backslash are escaped as formatLogLine does (a
// backslash as "\\", so that an escape in the text cannot pass for one of ours), and a text
// longer than kForeignTextLimit bytes is cut there, on a character boundary, and ends with
// "… (<n> bytes)", n being the length of the text as it came. Callers use it for every such
// argument. The limit keeps identifiers, file names and host messages of ordinary length whole,
// while a line with two such arguments stays under 4 KiB.
inline constexpr std::size_t kForeignTextLimit = 1024;
std::string foreignText(std::string_view text);

// The sd-daemon priority of a level: debug 7, info 6, default 5, error 3.
int journalPriority(LogLevel level);

// Installs the process-wide sink (null restores standard error) and returns the previous one.
// The installed sink lives until it is replaced, or for good: logging stays possible while
// static objects are torn down at exit, from threads that outlive them.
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

}  // namespace platform
