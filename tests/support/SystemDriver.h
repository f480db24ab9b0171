#pragma once

// Plays the system for the extension program in tests: lays out an app bundle with a copy of
// the built extension bundle in it, starts the program there, writes call lines to its
// standard input and reads its answers and events by id.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ChannelOutput.h"
#include "tests/support/PipedSpawn.h"

namespace testsupport {

using namespace std::chrono_literals;

// The extension bundle as this build lays it out (…/Vessamoor.app/Contents/PlugIns/
// VessamoorProvider.appex), with the program of this build's preset in it.
std::filesystem::path builtExtensionBundle();

// An app bundle laid out by a test.
struct AppBundle {
  std::filesystem::path app;              // <folder>/Vessamoor.app
  std::filesystem::path extensionBundle;  // <app>/Contents/PlugIns/VessamoorProvider.appex
  std::filesystem::path program;          // <extensionBundle>/Contents/MacOS/VessamoorProvider
};

// Lays out <folder>/Vessamoor.app: its Info.plist naming `hostExecutable` as CFBundleExecutable,
// the host executable itself when `hostScript` is given (made executable), and a copy (not a
// link) of `extensionBundle`, Info.plist and program, in Contents/PlugIns.
AppBundle layOutAppBundle(const std::filesystem::path& folder,
                          const std::optional<std::string>& hostScript = std::nullopt,
                          const std::string& hostExecutable = "Vessamoor",
                          const std::filesystem::path& extensionBundle = builtExtensionBundle());

// {"isSystemRequest":<system>,"isFileViewerRequest":<fileViewer>}
std::string requestJson(bool system, bool fileViewer = false);

// One run of the extension program, driven as the system drives it.
//
// The program runs with this process's environment, changed by `Options::environment`. Its
// standard output is read as a ChannelOutput (lines filed by id; anything else is stray output,
// which must stay empty); its standard error is collected whole by a thread of the driver.
//
// Threading: one test thread drives it; the waits may be called while the program runs.
// Destruction closes the input, gives the program a few seconds to end, kills it otherwise and
// reaps it.
class SystemDriver {
 public:
  struct Options {
    std::filesystem::path program;
    // Arguments after the program's name.
    std::vector<std::string> arguments;
    // Variables to set (a value) or unset (none) for the program, on top of this process's.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // The mode of the program's standard input (PipedSpawn.h).
    StandardInput standardInput = StandardInput::blocking;
    // How long the waits below wait by default: long, since it only matters when a test fails.
    std::chrono::milliseconds timeout = 30s;
  };

  explicit SystemDriver(Options options);
  ~SystemDriver();
  SystemDriver(const SystemDriver&) = delete;
  SystemDriver& operator=(const SystemDriver&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // ---- Writing ----

  // Writes {"id":<a new id>,"call":"<word>"<,members>} and answers the id. `members` is JSON
  // text of further members without braces (R"("identifier":"x")"), or empty. Ids count up
  // from 1, past any that `useIdsFrom` skipped.
  std::int64_t call(std::string_view word, std::string_view members = {});
  // Makes `call` continue at `next`.
  void useIdsFrom(std::int64_t next) { nextId_ = next; }
  // Writes `line` and a line feed as they stand; false when the program's input is closed.
  bool writeLine(std::string_view line);
  // Writes bytes as they stand.
  bool write(std::string_view bytes);
  // Ends the program's input.
  void closeInput();
  // Stops reading the program's standard output and closes it (the program then gets EPIPE).
  void closeOutput() { output_.stop(); }

  // `init` of a domain; true when its answer was {"id","done":true}.
  bool init(std::string_view identifier = "io.vessamoor.desktop.library",
            std::string_view displayName = "Vessamoor");

  // ---- Reading ----

  // The next line of call `id` in arrival order; none when none came within the time-out.
  std::optional<std::string> nextLine(std::int64_t id) { return nextLine(id, options_.timeout); }
  std::optional<std::string> nextLine(std::int64_t id, std::chrono::milliseconds timeout) {
    return output_.nextLine(id, timeout);
  }
  // The next line whose id is null.
  std::optional<std::string> nextLineWithoutId() {
    return output_.nextLine(std::nullopt, options_.timeout);
  }
  // Writes the call and waits for its first line.
  std::optional<std::string> answer(std::string_view word, std::string_view members = {}) {
    return nextLine(call(word, members));
  }
  // The lines of an enumeration up to and including its end event; fewer after the time-out.
  std::vector<std::string> enumeration(std::int64_t id) {
    return output_.enumeration(id, options_.timeout);
  }
  // Lines of `id` that arrived and were not taken yet; does not wait.
  std::size_t pendingLines(std::int64_t id) const { return output_.pendingLines(id); }
  // Every line of standard output so far, in order, and the lines that are not channel lines.
  std::vector<std::string> outputLines() const { return output_.lines(); }
  std::vector<std::string> strayOutput() const { return output_.strayLines(); }

  // ---- The process ----

  // The exit status, or 128 + the signal that ended it; none while it runs past the time-out.
  // Once it has exited, what it wrote to standard error has been read.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  std::optional<int> waitForExit() { return waitForExit(options_.timeout); }

  // Standard error so far, and its lines.
  std::string standardError() const;
  std::vector<std::string> standardErrorLines() const;
  // Waits until standard error holds `text`; false after the time-out.
  bool waitForStandardError(std::string_view text) {
    return waitForStandardError(text, options_.timeout);
  }
  bool waitForStandardError(std::string_view text, std::chrono::milliseconds timeout);

 private:
  // Starts the program; answers the driver's ends of its standard output and error.
  std::pair<int, int> start();
  void readStandardError(int descriptor);

  Options options_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::int64_t nextId_ = 1;
  std::optional<int> exitStatus_;
  std::pair<int, int> outputs_;  // set by start() before the members below
  ChannelOutput output_;

  mutable std::mutex errorMutex_;
  std::condition_variable errorChanged_;
  std::string standardError_;
  bool errorEnded_ = false;  // the program's standard error reached its end
  int stopError_ = -1;       // an eventfd that stops the reading of standard error
  std::thread errorThread_;
};

}  // namespace testsupport
