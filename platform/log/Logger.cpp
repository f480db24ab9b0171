#include "platform/log/Logger.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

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

// The length of the well-formed UTF-8 character at `at` and its code point; length 0 when none
// starts there.
std::size_t utf8Character(std::string_view text, std::size_t at, utf8proc_int32_t& codePoint) {
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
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
    utf8proc_int32_t codePoint = 0;
    std::size_t length = utf8Character(text, at, codePoint);
    if (length == 0) {
      appendHexEscape(unit, static_cast<unsigned char>(text[at]));  // not UTF-8: the byte
      length = 1;
    } else if (codePoint == '\\') {
      unit = "\\\\";
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {  // a C1 control
      for (std::size_t i = 0; i < length; ++i) {
        appendHexEscape(unit, static_cast<unsigned char>(text[at + i]));
      }
    } else if (!appendControlEscape(unit, static_cast<unsigned char>(text[at]))) {
      unit.assign(text.substr(at, length));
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
