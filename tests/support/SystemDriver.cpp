/*
 * Drives the extension program over pipes: it builds an app bundle around a copy of the built
 * extension bundle, starts the program, writes numbered JSON call lines to its input and hands its
 * standard output to a ChannelOutput. A thread appends standard error to one string under
 * errorMutex_, signalling errorChanged_ on each piece and at its end. Destruction ends input,
 * reaps the program, wakes that reader through an eventfd and joins it.
 */
#include "tests/support/SystemDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "platform/fd/WriteAll.h"
#include "tests/support/JsonString.h"
#include "tests/support/PipedSpawn.h"
#include "tests/support/ReadUntilStopped.h"
#include "tests/support/TempDir.h"

#ifndef VESSAMOOR_EXTENSION_BUNDLE_DIR
#error "the build names the extension bundle"
#endif

namespace testsupport {

namespace {}  // namespace

std::filesystem::path builtExtensionBundle() {
  // The path is fixed at build time; this file does not compile without it.
  return VESSAMOOR_EXTENSION_BUNDLE_DIR;
}

AppBundle layOutAppBundle(const std::filesystem::path& folder,
                          const std::optional<std::string>& hostScript,
                          const std::string& hostExecutable,
                          const std::filesystem::path& extensionBundle) {
  AppBundle bundle;
  bundle.app = folder / "Vessamoor.app";
  writeInfoPlist(bundle.app,
                 "<key>CFBundleExecutable</key><string>" + hostExecutable + "</string>\n");
  if (hostScript) {
    auto executable = bundle.app / "Contents" / "MacOS" / hostExecutable;
    writeFile(executable, *hostScript);
    // Replaces the mode with read, write and execute for the owner only.
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  }
  bundle.extensionBundle = bundle.app / "Contents" / "PlugIns" / "VessamoorProvider.appex";
  // A recursive copy creates the .appex folder itself but not the PlugIns folder above it.
  std::filesystem::create_directories(bundle.extensionBundle.parent_path());
  std::filesystem::copy(extensionBundle, bundle.extensionBundle,
                        std::filesystem::copy_options::recursive);
  bundle.program = bundle.extensionBundle / "Contents" / "MacOS" / "VessamoorProvider";
  return bundle;
}

// e.g. requestJson(true) gives {"isSystemRequest":true,"isFileViewerRequest":false}.
std::string requestJson(bool system, bool fileViewer) {
  return std::string(R"({"isSystemRequest":)") + (system ? "true" : "false") +
         R"(,"isFileViewerRequest":)" + (fileViewer ? "true" : "false") + "}";
}

// Members start in declaration order: pid_ and input_ take their defaults before outputs_ runs
// start(), so the values start() sets are kept, and errorThread_ starts last, after the eventfd
// and error state it uses exist.
SystemDriver::SystemDriver(Options options)
    : options_(std::move(options)),
      outputs_(start()),
      output_(outputs_.first),
      stopError_(::eventfd(0, EFD_CLOEXEC)),
      errorThread_([this, descriptor = outputs_.second] { readStandardError(descriptor); }) {}

std::pair<int, int> SystemDriver::start() {
  const PipedChild child = spawnPiped(options_.program, options_.arguments, options_.environment,
                                      StandardError::piped, options_.standardInput);
  pid_ = child.pid;
  input_ = child.input;
  return {child.output, child.error};
}

SystemDriver::~SystemDriver() {
  closeInput();
  if (!waitForExit(10s)) {
    ::kill(pid_, SIGKILL);
    waitForExit(10s);
  }
  // The program has ended; a process it started may still hold its streams, so stop reading.
  const std::uint64_t one = 1;
  // Wakes readUntilStopped even when a process the program started still holds standard error
  // open; the write's result is ignored.
  [[maybe_unused]] auto written = ::write(stopError_, &one, sizeof one);
  errorThread_.join();
  ::close(stopError_);
}

std::int64_t SystemDriver::call(std::string_view word, std::string_view members) {
  // e.g. the first call("list", R"("identifier":"x")") writes
  // {"id":1,"call":"list","identifier":"x"} and returns 1, whether or not the write succeeded.
  const auto id = nextId_++;
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"call":)" + jsonString(word);
  if (!members.empty()) {
    line += ',';
    line += members;
  }
  line += '}';
  writeLine(line);
  return id;
}

bool SystemDriver::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  return write(bytes);
}

bool SystemDriver::write(std::string_view bytes) {
  return input_ >= 0 && platform::writeAll(input_, bytes) == 0;
}

void SystemDriver::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool SystemDriver::init(std::string_view identifier, std::string_view displayName) {
  auto line = answer("init", R"("domain":{"identifier":)" + jsonString(identifier) +
                                 R"(,"displayName":)" + jsonString(displayName) + "}");
  // No answer within the time-out, or an answer without "done":true, gives false.
  return line && line->find(R"("done":true)") != std::string::npos;
}

std::optional<int> SystemDriver::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  exitStatus_ = waitForChild(pid_, timeout);
  if (!exitStatus_) return std::nullopt;
  // Whatever the program wrote to standard error before it ended is read before this returns.
  std::unique_lock lock(errorMutex_);
  // A second wait of up to `timeout` for the reader to reach its end; the status is returned even
  // when that wait runs out.
  errorChanged_.wait_for(lock, timeout, [this] { return errorEnded_; });
  return exitStatus_;
}

std::string SystemDriver::standardError() const {
  std::lock_guard lock(errorMutex_);
  return standardError_;
}

std::vector<std::string> SystemDriver::standardErrorLines() const {
  std::vector<std::string> lines;
  const auto text = standardError();
  std::size_t start = 0;
  // Text after the last line feed is left out: "a\nb" gives only "a".
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.push_back(text.substr(start, feed - start));
  }
  return lines;
}

bool SystemDriver::waitForStandardError(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(errorMutex_);
  // Searches the whole collected text on each wake, so text split across read pieces is still
  // found.
  return errorChanged_.wait_for(lock, timeout,
                                [&] { return standardError_.find(text) != std::string::npos; });
}

void SystemDriver::readStandardError(int descriptor) {
  readUntilStopped(descriptor, stopError_, [&](std::string_view piece) {
    std::lock_guard lock(errorMutex_);
    standardError_.append(piece);
    errorChanged_.notify_all();
  });
  ::close(descriptor);
  // Set only after the reading loop ends (end of input, a failed read or the stop event) and the
  // descriptor is closed; waitForExit waits on it.
  std::lock_guard lock(errorMutex_);
  errorEnded_ = true;
  errorChanged_.notify_all();
}

}  // namespace testsupport
