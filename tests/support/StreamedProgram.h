#pragma once

// A program driven at volume: its standard output read line by line into a callback (nothing is
// kept), its standard error scanned line by line (counted, never kept whole), and its use of the
// machine read from /proc. For soak runs of the extension program, whose output over a long run
// is far too big to keep.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class StreamedProgram {
 public:
  struct Options {
    std::filesystem::path program;
    // Variables to set (a value) or unset (none), on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Called for every line of standard output, without its line feed, on the reading thread.
    std::function<void(std::string line)> onOutputLine;
    // Standard error lines holding one of these texts are counted (see `count`).
    std::vector<std::string> countedTexts;
  };

  explicit StreamedProgram(Options options);
  // Closes the input, gives the program a few seconds to end, kills it otherwise, reaps it.
  ~StreamedProgram();
  StreamedProgram(const StreamedProgram&) = delete;
  StreamedProgram& operator=(const StreamedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Writes bytes to the program's standard input; false once it is closed or the program gone.
  bool write(std::string_view bytes);
  void closeInput();
  // The exit status, or 128 + the signal; none while it runs past `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // How many standard error lines held `text` (one of Options::countedTexts).
  std::size_t count(const std::string& text) const;
  // Standard error lines that are not log lines of the program (sanitizer reports, stray prints),
  // the first few hundred.
  std::vector<std::string> foreignErrorLines() const;
  // The last lines of standard error, for a failure message.
  std::vector<std::string> lastErrorLines() const;

  // ---- What the program holds, from /proc ----
  std::size_t openDescriptors() const;
  std::size_t threads() const;
  // The names of its threads, sorted, for a failure message.
  std::vector<std::string> threadNames() const;
  std::size_t residentKilobytes() const;
  // The most it has held resident at once, so far.
  std::size_t peakResidentKilobytes() const;

 private:
  void readOutput(int descriptor);
  void readError(int descriptor);
  void scanErrorLine(const std::string& line);
  // A field of /proc/<pid>/status counted in kB; 0 when it cannot be read.
  std::size_t statusKilobytes(std::string_view field) const;

  Options options_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exitStatus_;

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
  std::vector<std::string> foreign_;
  std::vector<std::string> last_;  // a ring of the last lines
  std::size_t lastNext_ = 0;

  std::thread outputThread_;
  std::thread errorThread_;
};

}  // namespace testsupport
