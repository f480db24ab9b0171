#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// The host app's end of one accepted connection, driven by the test: read request lines, write
// reply bytes (whole lines, parts of lines, several lines at once), close. Owns its descriptor.
// The default time-outs only end a test that went wrong; they are generous for loaded machines.
class FakeHostConnection {
 public:
  explicit FakeHostConnection(int descriptor) : descriptor_(descriptor) {}
  ~FakeHostConnection();
  FakeHostConnection(FakeHostConnection&& other) noexcept;
  FakeHostConnection& operator=(FakeHostConnection&&) = delete;
  FakeHostConnection(const FakeHostConnection&) = delete;
  FakeHostConnection& operator=(const FakeHostConnection&) = delete;

  // The next line without its line feed; none at end of stream or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s);
  // Reads `count` lines; fewer when the stream ends or a line takes longer than `timeout`.
  std::vector<std::string> readLines(std::size_t count, std::chrono::milliseconds timeout = 30s);
  // Writes the bytes as they are (no line feed is added); false when the write failed.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line);
  // Whether the other side has closed (end of stream) within `timeout`; unread lines are dropped.
  bool waitForEndOfStream(std::chrono::milliseconds timeout = 30s);
  // Closes this end at once.
  void close();

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
  std::string pending_;
};

// A stand-in for the host app: listens on a Unix-domain socket at a path (a stale file there is
// replaced) until destroyed, then removes the socket file. Either the test accepts connections
// and drives them itself, or `answerWith` serves every connection on a thread of its own.
class FakeHostApp {
 public:
  explicit FakeHostApp(std::filesystem::path socketPath);
  ~FakeHostApp();
  FakeHostApp(const FakeHostApp&) = delete;
  FakeHostApp& operator=(const FakeHostApp&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

  // The next connection, or none after `timeout`.
  std::optional<FakeHostConnection> accept(std::chrono::milliseconds timeout = 30s);

  // From now on, accepts connections one after the other on a thread and writes, for every
  // request line, the lines that `reply` returns for it (each followed by a line feed; none
  // for an empty list). `reply` runs on that thread. Call at most once.
  void answerWith(std::function<std::vector<std::string>(const std::string& request)> reply);

  // Stops listening: connects from now on are refused. Not while `answerWith` serves.
  void stopListening();

 private:
  void serve(const std::function<std::vector<std::string>(const std::string&)>& reply);

  std::filesystem::path socketPath_;
  int listener_ = -1;
  int stopEvent_ = -1;  // an eventfd that wakes the serving thread for shutdown
  std::thread server_;
};

}  // namespace testsupport
