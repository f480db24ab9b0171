/*
 * Runs a program on pipes and reads its standard output and error line by line on two threads, so
 * a long run holds bounded memory. Output lines go to the caller's callback. Error lines are
 * counted against the configured texts, kept when they do not look like log lines (up to 300), and
 * stored in a 200-slot ring, cut to 400 characters. mutex_ guards that state between the error
 * thread and test threads, and process figures come from /proc files named by the pid.
 */
#include "tests/support/StreamedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/fd/WriteAll.h"
#include "tests/support/PipedSpawn.h"

namespace testsupport {

namespace {

constexpr std::size_t kKeptLastLines = 200;
constexpr std::size_t kKeptForeignLines = 300;

// Calls `onLine` for every line of `descriptor` until it ends, then closes it.
template <class OnLine>
void readLines(int descriptor, OnLine onLine) {
  std::vector<char> buffer(1 << 16);
  std::string pending;
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // Only newly read bytes are searched for line feeds; e.g. pending "ab" plus a read of "c\nd"
    // searches from 2, hands on "abc" and keeps "d". Bytes after the last line feed when the
    // descriptor ends are not handed on.
    std::size_t searchFrom = pending.size();
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', searchFrom)) != std::string::npos;
         searchFrom = start = feed + 1) {
      onLine(pending.substr(start, feed - start));
    }
    pending.erase(0, start);
  }
  ::close(descriptor);
}

// "2026-12-16T10:00:00.123Z <level> [": the start of every log line, checked by hand, since a
// regular expression over hundreds of thousands of lines would take the reader's time.
bool looksLikeLogLine(std::string_view line) {
  // Each 'd' must be a digit and every other character must match exactly; the 25 characters are
  // followed by one of the four level words and " [".
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  const auto rest = line.substr(shape.size());
  for (std::string_view level : {"debug [", "info [", "default [", "error ["}) {
    if (rest.starts_with(level)) return true;
  }
  return false;
}

std::size_t entriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t count = 0;
  // A folder that cannot be opened, as for a reaped process, counts 0; an error part way through
  // keeps the count so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace

StreamedProgram::StreamedProgram(Options options) : options_(std::move(options)) {
  const PipedChild child = spawnPiped(options_.program, {}, options_.environment);
  pid_ = child.pid;
  input_ = child.input;
  // Both must be ready before the threads start: the error thread indexes last_ modulo its size
  // and only counts texts that are already keys of counts_.
  last_.resize(kKeptLastLines);
  for (const auto& text : options_.countedTexts) counts_[text] = 0;
  outputThread_ = std::thread([this, descriptor = child.output] { readOutput(descriptor); });
  errorThread_ = std::thread([this, descriptor = child.error] { readError(descriptor); });
}

StreamedProgram::~StreamedProgram() {
  closeInput();
  // Closing input lets a program that reads to end of input exit by itself; the reader threads are
  // joined after the waits, once their pipes end.
  if (!waitForExit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
  outputThread_.join();
  errorThread_.join();
}

bool StreamedProgram::write(std::string_view bytes) {
  if (bytes.empty()) return true;
  return input_ >= 0 && platform::writeAll(input_, bytes) == 0;
}

void StreamedProgram::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> StreamedProgram::waitForExit(std::chrono::milliseconds timeout) {
  // The status is cached: once the child is reaped, a second wait for the same pid would find no
  // child.
  if (exitStatus_) return exitStatus_;
  exitStatus_ = waitForChild(pid_, timeout);
  return exitStatus_;
}

std::size_t StreamedProgram::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(text);
  return found == counts_.end() ? 0 : found->second;
}

std::vector<std::string> StreamedProgram::foreignErrorLines() const {
  std::lock_guard lock(mutex_);
  return foreign_;
}

std::vector<std::string> StreamedProgram::lastErrorLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < last_.size(); ++i) {
    const auto& line = last_[(lastNext_ + i) % last_.size()];
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::size_t StreamedProgram::openDescriptors() const {
  return entriesIn("/proc/" + std::to_string(pid_) + "/fd");
}

std::size_t StreamedProgram::threads() const {
  return entriesIn("/proc/" + std::to_string(pid_) + "/task");
}

std::vector<std::string> StreamedProgram::threadNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t StreamedProgram::statusKilobytes(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check keeps a field from matching a longer name it prefixes; "VmRSS:    1234 kB"
    // gives 1234, since stoul skips the spaces and stops at " kB".
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

std::size_t StreamedProgram::residentKilobytes() const {
  return statusKilobytes("VmRSS");
}

std::size_t StreamedProgram::peakResidentKilobytes() const {
  return statusKilobytes("VmHWM");
}

void StreamedProgram::readOutput(int descriptor) {
  readLines(descriptor, [this](std::string line) {
    if (options_.onOutputLine) options_.onOutputLine(std::move(line));
  });
}

void StreamedProgram::readError(int descriptor) {
  readLines(descriptor, [this](const std::string& line) { scanErrorLine(line); });
}

void StreamedProgram::scanErrorLine(const std::string& line) {
  // Classified before locking to keep the lock short; a line adds 1 to each counted text it
  // contains, however often that text occurs in it.
  const bool isLogLine = looksLikeLogLine(line);
  std::lock_guard lock(mutex_);
  for (auto& [text, count] : counts_) {
    if (line.find(text) != std::string::npos) ++count;
  }
  if (!isLogLine && foreign_.size() < kKeptForeignLines) foreign_.push_back(line);
  last_[lastNext_] = line.substr(0, 400);
  lastNext_ = (lastNext_ + 1) % last_.size();
}

}  // namespace testsupport
