#include "macos/VessamoorProvider/BackendTransport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/appgroup/AppGroupContainer.h"
#include "platform/bundle/Bundle.h"
#include "platform/workspace/Workspace.h"

namespace vessamoor {
namespace {

constexpr std::string_view kAppGroup = "T4KQ8W2NXE.group.io.vessamoor.desktop";
constexpr std::string_view kSocketFileName = "backend.sock";
constexpr std::string_view kLaunchUrl = "vessamoor://file-provider-launch";
// One byte less than the 104-byte path field of the desktop platform's address record, so that
// the same paths work everywhere (Linux has 108 bytes).
constexpr std::size_t kMaximumSocketPathBytes = 103;
constexpr std::size_t kReadBufferBytes = 65536;

using Reporter = std::function<void(std::string_view)>;

std::string systemErrorText(int errnoValue) {
  return platform::Error::posix(errnoValue).localizedDescription();
}

// A socket descriptor that closes itself unless released.
class SocketGuard {
 public:
  explicit SocketGuard(int descriptor) : descriptor_(descriptor) {}
  ~SocketGuard() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// "%f" as the platform's log formats a double: six decimals, always with a point (to_chars,
// unlike printf, ignores the locale of the process that loads us).
std::string fixedSixDecimals(double value) {
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  return std::string(text, ec == std::errc() ? end : text);
}

// A double as the platform prints it in text: the shortest exact form, "20.0" rather than "20".
std::string shortDecimal(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string result(text, end);
  if (result.find_first_of(".en") == std::string::npos) result += ".0";
  return result;
}

platform::SerialQueue::Clock::duration durationOfSeconds(double seconds) {
  if (!(seconds > 0)) return {};  // negative or not a number: at once
  seconds = std::min(seconds, 1e9);
  return std::chrono::duration_cast<platform::SerialQueue::Clock::duration>(
      std::chrono::duration<double>(seconds));
}

// The host app's bundle: three path components above the extension's own bundle.
std::filesystem::path hostAppLocation() {
  std::filesystem::path bundle = platform::Bundle::main().bundlePath();
  if (!bundle.has_filename()) bundle = bundle.parent_path();  // a trailing separator
  return bundle.parent_path().parent_path().parent_path();
}

// Asks the workspace to open the launch URL with the host app and returns at once. The outcome
// arrives on a background thread and is only logged and reported.
void launchHostApp(const std::string& method, const Reporter& report) {
  if (!platform::isUrl(kLaunchUrl)) {
    extensionLogger().error(std::string(kLaunchUrl) + " is not a URL");
    return;
  }
  platform::OpenConfiguration configuration;
  configuration.activates = false;
  configuration.addsToRecentItems = false;
  std::filesystem::path hostApp = hostAppLocation();
  extensionLogger().notice("launching the host app at " + hostApp.string() + " for " + method);
  platform::openUrls(
      {std::string(kLaunchUrl)}, hostApp, configuration,
      [report](std::optional<platform::Error> error) {
        if (!error) return;
        extensionLogger().error("launching the host app failed: " + error->localizedDescription());
        report("launching the host app failed: " + errorCode(*error));
      });
}

// Whether every byte of `bytes` went out. A vanished peer makes the write fail with EPIPE
// instead of raising SIGPIPE.
bool writeAll(std::string_view bytes, int descriptor) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

std::optional<std::string> backendSocketPath() {
  auto container = platform::appGroupContainerPath(kAppGroup);
  if (!container) return std::nullopt;
  return (*container / kSocketFileName).string();
}

BackendTransport::BackendTransport() : BackendTransport(Settings{}) {}

BackendTransport::BackendTransport(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.report) settings_.report = [](std::string_view message) { reportError(message); };
}

BackendTransport::~BackendTransport() {
  // Ends the read loop; the queues then drain in member order (reader first), and the read
  // loop's end step fails the waiting calls and closes the descriptor.
  connectionQueue.sync([this] {
    closing_ = true;
    if (socketDescriptor >= 0) ::shutdown(socketDescriptor, SHUT_RDWR);
  });
}

void BackendTransport::send(std::string method, std::string requestIdentifier,
                            std::string requestData, std::optional<double> replyTimeoutSeconds,
                            bool mayLaunchHostApp, BackendReplyHandler completionHandler) {
  connectionQueue.async(
      [this,
       call = Call{std::move(method), std::move(requestIdentifier), std::move(requestData),
                   replyTimeoutSeconds, mayLaunchHostApp, std::move(completionHandler)}]() mutable {
        sendOnConnectionQueue(std::move(call));
      });
}

void BackendTransport::sendOnConnectionQueue(Call call) {
  if (socketDescriptor < 0) {
    int descriptor = -1;
    if (!closing_) {
      descriptor =
          call.mayLaunchHostApp ? openConnectionLaunchingHostApp(call.method) : openConnection();
    }
    if (descriptor < 0) {
      call.completionHandler(BackendError::hostNotConnected());
      return;
    }
    connectionGeneration += 1;
    socketDescriptor = descriptor;
    readerQueue.async([this, descriptor, generation = connectionGeneration] {
      readUntilClosed(descriptor, generation);
    });
  }

  std::string line = std::move(call.requestData);
  line.push_back('\n');
  if (!writeAll(line, socketDescriptor)) {
    int writeError = errno;
    extensionLogger().error("writing a request to the host app failed: " +
                            systemErrorText(writeError));
    dropConnection(connectionGeneration);
    call.completionHandler(BackendError::hostNotConnected());
    return;
  }
  // Registered only now, in the same step as the write: a reply, however fast, is delivered by
  // a step queued behind this one.
  repliesAwaited.insert_or_assign(call.requestIdentifier, std::move(call.completionHandler));
  if (call.replyTimeoutSeconds) {
    scheduleTimeout(call.requestIdentifier,
                    *call.replyTimeoutSeconds * settings_.replyTimeoutScale);
  }
}

int BackendTransport::openConnection() {
  auto path = backendSocketPath();
  if (!path) {
    extensionLogger().error(
        "the app group container is not reachable \u2014 check the application-groups "
        "entitlement");
    settings_.report("the app group container is not reachable");
    return -1;
  }
  if (path->size() > kMaximumSocketPathBytes) {
    std::string count = std::to_string(path->size());
    extensionLogger().error("the socket path is " + count +
                            " bytes, which does not fit in sun_path");
    settings_.report("the socket path is " + count + " bytes, which does not fit in sun_path");
    return -1;
  }
  // Close-on-exec keeps the connection out of the host app that a launch starts.
  SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    std::string text = systemErrorText(errno);
    extensionLogger().error("opening a socket failed: " + text);
    settings_.report("opening a socket failed: " + text);
    return -1;
  }

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());  // the zero fill ends the path
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string text = systemErrorText(errno);
    extensionLogger().info("no host app listening at " + *path + ": " + text);
    return -1;
  }

  // Nothing else guards the socket file's folder: a listener of another user is not our host app.
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    extensionLogger().error("the user of the process listening at " + *path +
                            " cannot be told: " + systemErrorText(errno));
    return -1;
  }
  if (peer.uid != ::geteuid()) {
    extensionLogger().error("the process listening at " + *path + " runs as user " +
                            std::to_string(peer.uid) + ", not as user " +
                            std::to_string(::geteuid()));
    return -1;
  }

  extensionLogger().info("connected to the host app at " + *path);
  return socket.release();
}

int BackendTransport::openConnectionLaunchingHostApp(const std::string& method) {
  int descriptor = openConnection();
  if (descriptor >= 0) return descriptor;

  launchHostApp(method, settings_.report);

  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(settings_.launchDeadlineSeconds));
  for (;;) {
    // Tested before each sleep, never after an attempt.
    if (!(std::chrono::system_clock::now() < deadline)) {
      extensionLogger().error("the host app did not start listening within " +
                              fixedSixDecimals(settings_.launchDeadlineSeconds) + " seconds");
      settings_.report("the host app did not start listening within " +
                       shortDecimal(settings_.launchDeadlineSeconds) + " seconds");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settings_.pollIntervalSeconds));
    descriptor = openConnection();
    if (descriptor >= 0) return descriptor;
  }
}

void BackendTransport::scheduleTimeout(const std::string& requestIdentifier, double seconds) {
  platform::DispatchWorkItem item([this, requestIdentifier] { timeOut(requestIdentifier); });
  timeoutsScheduled.insert_or_assign(requestIdentifier, item);
  connectionQueue.asyncAfter(durationOfSeconds(seconds), std::move(item));
}

void BackendTransport::timeOut(const std::string& requestIdentifier) {
  timeoutsScheduled.erase(requestIdentifier);  // the running item itself
  auto waiting = repliesAwaited.find(requestIdentifier);
  if (waiting == repliesAwaited.end()) return;  // answered or failed already
  BackendReplyHandler completion = std::move(waiting->second);
  repliesAwaited.erase(waiting);
  extensionLogger().error("the host app did not answer " + requestIdentifier + " in time");
  completion(BackendError::timedOut());
}

void BackendTransport::readUntilClosed(int descriptor, std::int64_t generation) {
  std::vector<char> buffer(kReadBufferBytes);
  std::string pending;
  for (;;) {
    ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of stream, or a read error
    // Only the new bytes can hold a line feed that ends a line.
    std::size_t searchFrom = pending.size();
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    std::size_t lineStart = 0;
    for (std::size_t newline; (newline = pending.find('\n', searchFrom)) != std::string::npos;
         searchFrom = lineStart = newline + 1) {
      std::string line;
      // Spare capacity for the JSON reader, which then reads the line in place (the client
      // decodes it again).
      line.reserve(newline - lineStart + kJsonReadPadding);
      line.append(pending, lineStart, newline - lineStart);
      connectionQueue.async([this, line = std::move(line)]() mutable { deliver(std::move(line)); });
    }
    pending.erase(0, lineStart);
  }
  // A half line at the end of the stream is never delivered.
  connectionQueue.async([this, descriptor, generation] {
    dropConnection(generation);
    ::close(descriptor);
  });
}

void BackendTransport::deliver(std::string responseLine) {
  auto identifier = decode<BackendResponseIdentifier>(responseLine);
  if (!identifier) {
    extensionLogger().error("the host app sent a reply with no readable id");
    settings_.report("the host app sent a reply with no readable id");
    return;  // a call whose reply this was waits on for its time-out or a drop
  }
  const std::string& id = identifier.value().id;
  if (auto armed = timeoutsScheduled.find(id); armed != timeoutsScheduled.end()) {
    armed->second.cancel();
    timeoutsScheduled.erase(armed);
  }
  auto waiting = repliesAwaited.find(id);
  if (waiting == repliesAwaited.end()) {
    extensionLogger().error("the host app answered " + id + ", which nothing was waiting for");
    return;
  }
  BackendReplyHandler completion = std::move(waiting->second);
  repliesAwaited.erase(waiting);
  completion(std::move(responseLine));
}

void BackendTransport::dropConnection(std::int64_t generation) {
  if (generation != connectionGeneration || socketDescriptor < 0) return;
  // Shut down, not closed: the read loop still reads this descriptor, and its end step closes
  // it, so that its number cannot pass to a new socket meanwhile.
  ::shutdown(socketDescriptor, SHUT_RDWR);
  socketDescriptor = -1;
  for (auto& [id, item] : timeoutsScheduled) item.cancel();
  timeoutsScheduled.clear();
  auto waiting = std::move(repliesAwaited);
  repliesAwaited.clear();
  if (waiting.empty()) return;
  extensionLogger().error("the host app disconnected with " + std::to_string(waiting.size()) +
                          " calls still waiting");
  for (auto& [id, completion] : waiting) completion(BackendError::hostNotConnected());
}

}  // namespace vessamoor
