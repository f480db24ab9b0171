#include "platform/log/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fd/WriteAll.h"
#include "platform/time/InternetDateTime.h"

namespace platform {
namespace {

struct SinkState {
  std::mutex mutex;
  std::shared_ptr<LogSink> installed;  // null: standard error
};

SinkState& sinkState() {
  // Never destroyed: threads that outlive static destruction at exit may still log.
  static SinkState* const state = new SinkState;
  return *state;
}

std::shared_ptr<LogSink> currentSink() {
  auto& state = sinkState();
  std::lock_guard lock(state.mutex);
  return state.installed;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// The escape of a C0 control or DEL, or nothing for any other byte.
bool appendControlEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      if (byte >= 0x20 && byte != 0x7F) return false;
      appendHexEscape(out, byte);
      return true;
  }
}

// Whether `text` holds a C1 control (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F") at `at`.
bool isC1Control(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// The length of the well-formed UTF-8 character at `at`, or 0 when none starts there.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
      (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
    return 0;
  }
  return length;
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
  const std::string_view message = entry.message;
  for (std::size_t at = 0; at < message.size(); ++at) {
    const auto byte = static_cast<unsigned char>(message[at]);
    if (appendControlEscape(line, byte)) continue;
    if (isC1Control(message, at)) {
      appendHexEscape(line, byte);
      appendHexEscape(line, static_cast<unsigned char>(message[++at]));
      continue;
    }
    line += message[at];
  }
  return line;
}

std::string foreignText(std::string_view text) {
  std::string out;
  std::string unit;
  for (std::size_t at = 0; at < text.size();) {
    // One unit at a time, so that the cut never splits a character or an escape.
    unit.clear();
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (byte == '\\') {
      unit = "\\\\";
    } else if (isC1Control(text, at)) {
      appendHexEscape(unit, byte);
      appendHexEscape(unit, static_cast<unsigned char>(text[at + 1]));
      length = 2;
    } else if (!appendControlEscape(unit, byte)) {
      length = utf8Length(text, at);
      if (length == 0) {
        appendHexEscape(unit, byte);  // not UTF-8: shown as the byte it is
        length = 1;
      } else {
        unit.assign(text.substr(at, length));
      }
    }
    if (out.size() + unit.size() > kForeignTextLimit) {
      return out + "\u2026 (" + std::to_string(text.size()) + " bytes)";
    }
    out += unit;
    at += length;
  }
  return out;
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
  // One write per line so that lines of concurrent threads never interleave; a line that
  // cannot be written is lost, since there is nowhere to tell.
  (void)writeAll(STDERR_FILENO, line);
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  auto& state = sinkState();
  std::lock_guard lock(state.mutex);
  std::swap(state.installed, sink);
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

}  // namespace platform
