#include "macos/VessamoorProvider/BackendTransport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/ReplyIdentifierGuess.h"
#include "macos/VessamoorProvider/internal/ReplyLineReader.h"
#include "platform/bundle/Bundle.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WriteAll.h"
#include "platform/urlsession/Url.h"
#include "platform/workspace/Workspace.h"

namespace vessamoor {
namespace {

constexpr std::string_view kSocketFileName = "backend.sock";
constexpr std::string_view kLaunchUrl = "vessamoor://file-provider-launch";
// One byte less than the 104-byte path field of the desktop platform's address record, so that
// the same paths work everywhere (Linux has 108 bytes).
constexpr std::size_t kMaximumSocketPathBytes = 103;

using platform::systemErrorText;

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

double secondsOf(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// Runs a call's ending. One that throws is logged, so that the step goes on and the other calls
// it ends still end.
template <class Ending>
void runEnding(Ending&& ending) noexcept {
  try {
    ending();
  } catch (const std::exception& failure) {
    extensionLogger().error(std::string("a completion handler of the transport threw: ") +
                            failure.what());
  } catch (...) {
    extensionLogger().error("a completion handler of the transport threw");
  }
}

void fail(std::unique_ptr<BackendCall> call, BackendError error) noexcept {
  runEnding([&] { std::move(*call).fail(std::move(error)); });
}

// Makes a blocking connect give up after `limit` (a listener whose backlog stays full would hold
// it for good): on a Unix-domain socket the send time-out bounds the connect.
void limitConnect(int descriptor, std::chrono::milliseconds limit) {
  const auto micros = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(micros / 1'000'000);
  timeout.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  (void)::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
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
  if (!platform::Url::parse(kLaunchUrl)) {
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

}  // namespace

std::optional<std::string> backendSocketPath() {
  auto container = appGroupContainer();
  if (!container) return std::nullopt;
  return (*container / kSocketFileName).string();
}

BackendTransport::BackendTransport() : BackendTransport(Settings{}) {}

BackendTransport::BackendTransport(Settings settings)
    : settings_(std::move(settings)), backlog_(settings_.replyBacklogBytes) {
  settings_.report = reporterOrDefault(std::move(settings_.report));
}

BackendTransport::~BackendTransport() {
  // Ends the read loop, whether it reads or waits for the backlog to shrink (the lines it still
  // holds are dropped); the queues then drain in member order (reader first), and the read
  // loop's end step fails the waiting calls and closes the descriptor.
  connectionQueue.sync([this] {
    closing_ = true;
    if (socketDescriptor >= 0) ::shutdown(socketDescriptor, SHUT_RDWR);
    backlog_.close();
    std::deque<Call> heldBack = std::move(heldBack_);
    heldBack_.clear();
    for (auto& call : heldBack) fail(std::move(call.call), BackendError::hostNotConnected());
  });
}

void BackendTransport::send(std::string method, std::string requestIdentifier,
                            std::string requestData, std::optional<double> replyTimeoutSeconds,
                            bool mayLaunchHostApp, std::unique_ptr<BackendCall> call) {
  assert(call);
  connectionQueue.async(
      [this, queued = Call{std::move(method), std::move(requestIdentifier), std::move(requestData),
                           replyTimeoutSeconds, mayLaunchHostApp, std::move(call)}]() mutable {
        sendOrHoldBack(std::move(queued));
      });
}

void BackendTransport::sendOrHoldBack(Call call) {
  if (!closing_ && (!heldBack_.empty() || backlog_.holdsReadingBack())) {
    heldBack_.push_back(std::move(call));
    return;
  }
  sendOnConnectionQueue(std::move(call));
}

void BackendTransport::sendHeldBack() {
  while (!heldBack_.empty() && !backlog_.holdsReadingBack()) {
    Call call = std::move(heldBack_.front());
    heldBack_.pop_front();
    sendOnConnectionQueue(std::move(call));
  }
}

void BackendTransport::sendOnConnectionQueue(Call call) {
  // A second call under the same identifier could not be told from the first by its reply; the
  // first goes on waiting, untouched.
  if (repliesAwaited.contains(call.requestIdentifier)) {
    const std::string text = "a request reused the identifier of a call still waiting";
    extensionLogger().error("a request reused the identifier " +
                            platform::foreignText(call.requestIdentifier) +
                            " of a call still waiting");
    settings_.report(text);
    fail(std::move(call.call), BackendError::badResponse(text));
    return;
  }

  const auto limit = ioLimit(call);
  if (socketDescriptor < 0) {
    int descriptor = -1;
    if (!closing_) {
      descriptor = call.mayLaunchHostApp ? openConnectionLaunchingHostApp(call.method, limit)
                                         : openConnection(limit);
    }
    if (descriptor < 0) {
      fail(std::move(call.call), BackendError::hostNotConnected());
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
  int failure;
  {
    // The host app may take the request only once its replies have gone out: while the write
    // waits for room, the read loop reads them, past the backlog's budget.
    ReplyBacklog::Write write(backlog_);
    failure = platform::sendAll(socketDescriptor, line, limit, [&write] { write.waiting(); });
  }
  if (failure != 0) {
    extensionLogger().error("writing a request to the host app failed: " +
                            systemErrorText(failure));
    dropConnection(connectionGeneration);
    fail(std::move(call.call), BackendError::hostNotConnected());
    return;
  }
  // Registered only now, in the same step as the write: a reply, however fast, is delivered by
  // a step queued behind this one.
  repliesAwaited.emplace(call.requestIdentifier, std::move(call.call));
  if (call.replyTimeoutSeconds) {
    scheduleTimeout(call.requestIdentifier,
                    *call.replyTimeoutSeconds * settings_.replyTimeoutScale);
  }
}

std::chrono::milliseconds BackendTransport::ioLimit(const Call& call) const {
  if (!call.replyTimeoutSeconds) return settings_.ioTimeoutWithoutReplyTimeout;
  return std::chrono::ceil<std::chrono::milliseconds>(
      durationOfSeconds(*call.replyTimeoutSeconds * settings_.replyTimeoutScale));
}

int BackendTransport::openConnection(std::chrono::milliseconds connectLimit) {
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
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  limitConnect(socket.get(), connectLimit);
  int connected;
  do {
    connected =
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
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

int BackendTransport::openConnectionLaunchingHostApp(const std::string& method,
                                                     std::chrono::milliseconds connectLimit) {
  int descriptor = openConnection(connectLimit);
  if (descriptor >= 0) return descriptor;

  launchHostApp(method, settings_.report);

  // The monotonic clock: setting the wall clock neither shortens nor lengthens the wait.
  const auto deadline = std::chrono::steady_clock::now() + settings_.launchDeadline;
  for (;;) {
    // Tested before each sleep, never after an attempt.
    if (!(std::chrono::steady_clock::now() < deadline)) {
      const double seconds = secondsOf(settings_.launchDeadline);
      extensionLogger().error("the host app did not start listening within " +
                              fixedSixDecimals(seconds) + " seconds");
      settings_.report("the host app did not start listening within " + shortDecimal(seconds) +
                       " seconds");
      return -1;
    }
    std::this_thread::sleep_for(settings_.pollInterval);
    descriptor = openConnection(connectLimit);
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
  std::unique_ptr<BackendCall> call = std::move(waiting->second);
  repliesAwaited.erase(waiting);
  extensionLogger().error("the host app did not answer " + requestIdentifier + " in time");
  fail(std::move(call), BackendError::timedOut());
}

void BackendTransport::readUntilClosed(int descriptor, std::int64_t generation) {
  ReadEnd end = ReadEnd::closed;
  try {
    end = readLines(descriptor, generation);
  } catch (const std::bad_alloc&) {
    // The loop's buffers are gone with the unwinding, which leaves room to end the connection.
    end = ReadEnd::outOfMemory;
  }
  connectionQueue.async(
      [this, descriptor, generation, end] { endConnection(descriptor, generation, end); });
}

BackendTransport::ReadEnd BackendTransport::readLines(int descriptor, std::int64_t generation) {
  const ReplyStreamEnd end = readReplyLines(
      descriptor, settings_.maximumReplyLineBytes, [this, generation](ReplyLine line) {
        // Waits here, not reading, while the lines queued before hold the backlog's budget.
        const std::size_t bytes = line.heldBytes();
        if (!backlog_.admit(bytes)) return;  // the transport is going
        try {
          connectionQueue.async([this, generation, bytes, line = std::move(line)]() mutable {
            backlog_.take(bytes);
            deliver(std::move(line), generation);
            sendHeldBack();
          });
        } catch (...) {
          backlog_.take(bytes);  // never queued
          throw;
        }
      });
  return end == ReplyStreamEnd::lineTooLong ? ReadEnd::lineTooLong : ReadEnd::closed;
}

void BackendTransport::endConnection(int descriptor, std::int64_t generation, ReadEnd end) {
  if (end == ReadEnd::lineTooLong) {
    const std::string text = "the host app sent a reply line longer than " +
                             std::to_string(settings_.maximumReplyLineBytes) + " bytes";
    extensionLogger().error(text);
    settings_.report(text);
  } else if (end == ReadEnd::outOfMemory) {
    const std::string text = "reading a reply of the host app ran out of memory";
    extensionLogger().error(text);
    settings_.report(text);
  }
  // A half line at the end of the stream is never delivered.
  dropConnection(generation);
  ::close(descriptor);
}

void BackendTransport::reportNoReadableIdentifier() {
  extensionLogger().error("the host app sent a reply with no readable id");
  settings_.report("the host app sent a reply with no readable id");
}

void BackendTransport::deliver(ReplyLine responseLine, std::int64_t generation) {
  std::unique_ptr<BackendCall> answered;
  try {
    // The line is released here, before the call ends: a big reply's text is not kept while
    // the call works on what it held.
    answered = takeAnsweredCall(std::move(responseLine));
  } catch (const std::bad_alloc&) {
    // A call waits in the tables until it is taken, so the drop ends it. The connection dropped
    // is the one that read the line: a line that an ended connection's loop queued leaves a
    // newer connection up.
    const std::string text = "reading a reply of the host app ran out of memory";
    extensionLogger().error(text);
    settings_.report(text);
    dropConnection(generation);
    return;
  }
  if (answered) runEnding([&] { std::move(*answered).complete(); });
}

std::unique_ptr<BackendCall> BackendTransport::takeAnsweredCall(ReplyLine responseLine) {
  // The quick look names the call; the call's own strict reading confirms it.
  if (const std::optional<std::string> guess = guessReplyIdentifier(responseLine.text())) {
    if (auto waiting = repliesAwaited.find(*guess); waiting != repliesAwaited.end()) {
      const std::optional<std::string> confirmed = waiting->second->read(responseLine.padded());
      if (confirmed == guess) return takeCall(waiting);
      if (!confirmed) {
        // Only its start looked like the reply: the call waits on for the real one.
        reportNoReadableIdentifier();
        return nullptr;
      }
    }
  }
  // A line that the look cannot place: its id decoded alone names the call, which then reads it.
  auto identifier = decode<BackendResponseIdentifier>(responseLine.padded());
  if (!identifier) {
    reportNoReadableIdentifier();
    return nullptr;  // a call whose reply this was waits on for its time-out or a drop
  }
  const std::string& id = identifier.value().id;
  auto waiting = repliesAwaited.find(id);
  if (waiting == repliesAwaited.end()) {
    extensionLogger().error("the host app answered " + platform::foreignText(id) +
                            ", which nothing was waiting for");
    return nullptr;
  }
  [[maybe_unused]] const std::optional<std::string> confirmed =
      waiting->second->read(responseLine.padded());
  assert(confirmed == id);  // the same strict reading of the same line
  return takeCall(waiting);
}

std::unique_ptr<BackendCall> BackendTransport::takeCall(Waiting::iterator waiting) {
  if (auto armed = timeoutsScheduled.find(waiting->first); armed != timeoutsScheduled.end()) {
    armed->second.cancel();
    timeoutsScheduled.erase(armed);
  }
  std::unique_ptr<BackendCall> call = std::move(waiting->second);
  repliesAwaited.erase(waiting);
  return call;
}

void BackendTransport::dropConnection(std::int64_t generation) {
  if (generation != connectionGeneration || socketDescriptor < 0) return;
  // Shut down, not closed: the read loop still reads this descriptor, and its end step closes
  // it, so that its number cannot pass to a new socket meanwhile.
  ::shutdown(socketDescriptor, SHUT_RDWR);
  socketDescriptor = -1;
  for (auto& [id, item] : timeoutsScheduled) item.cancel();
  timeoutsScheduled.clear();
  Waiting waiting = std::move(repliesAwaited);
  repliesAwaited.clear();
  if (waiting.empty()) return;
  extensionLogger().error("the host app disconnected with " + std::to_string(waiting.size()) +
                          " calls still waiting");
  for (auto& [id, call] : waiting) fail(std::move(call), BackendError::hostNotConnected());
}

}  // namespace vessamoor
