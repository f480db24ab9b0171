#include "tests/support/FakeHostApp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/error/Error.h"
#include "platform/fd/WriteAll.h"

namespace testsupport {
namespace {

// Waits until `descriptor` is readable (or closed); false after `timeout`.
bool waitReadable(int descriptor, std::chrono::milliseconds timeout) {
  pollfd entry{descriptor, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

FakeHostConnection::~FakeHostConnection() {
  close();
}

FakeHostConnection::FakeHostConnection(FakeHostConnection&& other) noexcept
    : descriptor_(other.descriptor_), pending_(std::move(other.pending_)) {
  other.descriptor_ = -1;
}

std::optional<std::string> FakeHostConnection::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (descriptor_ < 0 || left.count() < 0 || !waitReadable(descriptor_, left)) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<std::string> FakeHostConnection::readLines(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    auto line = readLine(timeout);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

bool FakeHostConnection::write(std::string_view bytes) {
  // A generous limit: only a transport that stopped reading for good makes a write fail.
  return platform::sendAll(descriptor_, bytes, 60s) == 0;
}

bool FakeHostConnection::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  return write(bytes);
}

bool FakeHostConnection::waitForEndOfStream(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (descriptor_ < 0 || left.count() < 0 || !waitReadable(descriptor_, left)) return false;
    char buffer[4096];
    ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return true;
  }
}

void FakeHostConnection::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

FakeHostApp::FakeHostApp(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath_.string();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  std::filesystem::remove(socketPath_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + platform::systemErrorText(errno));
  }
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
}

FakeHostApp::~FakeHostApp() {
  if (server_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
    server_.join();
  }
  stopListening();
  ::close(stopEvent_);
}

void FakeHostApp::stopListening() {
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
  }
}

std::optional<FakeHostConnection> FakeHostApp::accept(std::chrono::milliseconds timeout) {
  if (listener_ < 0 || !waitReadable(listener_, timeout)) return std::nullopt;
  int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  return FakeHostConnection(descriptor);
}

void FakeHostApp::answerWith(
    std::function<std::vector<std::string>(const std::string& request)> reply) {
  server_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
}

void FakeHostApp::serve(const std::function<std::vector<std::string>(const std::string&)>& reply) {
  // One connection at a time: the extension keeps at most one open.
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) continue;
    if (waiting[1].revents != 0) return;
    int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) continue;
    FakeHostConnection connection(descriptor);
    std::string pending;
    for (;;) {
      pollfd serving[2] = {{descriptor, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
      if (::poll(serving, 2, -1) < 0) continue;
      if (serving[1].revents != 0) return;
      char buffer[65536];
      ssize_t count = ::read(descriptor, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::string out;
      std::size_t start = 0;
      for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
           start = newline + 1) {
        for (const auto& line : reply(pending.substr(start, newline - start))) {
          out += line;
          out.push_back('\n');
        }
      }
      pending.erase(0, start);
      if (!out.empty() && !connection.write(out)) break;
    }
  }
}

}  // namespace testsupport
