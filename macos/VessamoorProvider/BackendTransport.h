#pragma once

// The extension's end of the socket connection to the host app.
//
// Framing, both directions: one compact JSON text followed by exactly one line feed (0x0A). A
// request line is the caller's bytes and a line feed; a reply line is every run of bytes that
// ends at a line feed, handed on without it and otherwise unchanged (two line feeds in a row make
// an empty line; bytes after the last line feed at end of stream are dropped). Replies come in
// any order and are matched to waiting calls by their top-level string "id" alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/dispatch/SerialQueue.h"

namespace vessamoor {

// The socket path: "backend.sock" in the app group container of
// "T4KQ8W2NXE.group.io.vessamoor.desktop"; none when the container is not available. Worked out
// anew on every call (nothing is cached); any thread.
std::optional<std::string> backendSocketPath();

// The outcome of one call: its reply line (without the line feed) or the failure.
using BackendReply = std::variant<std::string, BackendError>;
using BackendReplyHandler = std::function<void(BackendReply)>;

// What a call's own reading of a reply line found: the line's "id" exactly as
// decode<BackendResponseIdentifier> reads it (none when the line has no readable id), and the
// step that completes the call with what the reading decoded, in place of its handler.
struct BackendReadReply {
  std::optional<std::string> identifier;
  std::function<void()> complete;
};
// Reads a reply line in one walk for both the transport and the call, so that a big reply is
// not walked twice. Pure apart from what `complete` does; runs on the connection queue.
using BackendReplyReader = std::function<BackendReadReply(const std::string& line)>;

// How long a launched host app gets to start listening, and how often it is tried meanwhile.
inline constexpr std::chrono::milliseconds kHostAppLaunchDeadline{20'000};
inline constexpr std::chrono::milliseconds kHostAppPollInterval{500};
// The longest reply line taken: room for a listing of a million items.
inline constexpr std::size_t kMaximumReplyLineBytes = std::size_t{400} << 20;
// How long connecting or a write may go without progress when the call has no reply time-out.
inline constexpr std::chrono::milliseconds kIoTimeoutWithoutReplyTimeout{30'000};

// Carries the host protocol's lines to the host app and hands every call its reply.
//
// Threading: `send` may be called from any thread. Every other step runs on the connection queue
// ("io.vessamoor.desktop.backend-connection"), which alone reads and writes the transport's
// state, except the blocking read loop, which runs on the reader queue
// ("io.vessamoor.desktop.backend-reader") and hands each line and finally its end to the
// connection queue. Connecting, the launch wait (up to the deadline plus one poll interval plus
// the attempts' own time) and writing hold the connection queue; whatever is queued meanwhile
// runs afterwards, in order.
//
// A peer never holds the connection queue for good: a connect (a listener whose backlog stays
// full) and a write (a host app that has stopped reading) that make no progress within the
// call's I/O limit fail the call with hostNotConnected, and a failed write drops the connection.
// The I/O limit is the call's reply time-out, or the setting for calls without one. A reply line
// longer than the line limit is never buffered whole: the connection is dropped (logged and
// reported), its waiting calls fail with hostNotConnected and the next call connects anew. No
// step lets an exception out: running out of memory while reading ends the connection the same
// way, and a completion handler that throws is logged while the other calls still complete.
//
// Peer: a connection counts only when the process listening on the socket runs as this
// process's user; a listener of any other user is logged at error level, closed, and treated as
// nobody listening, since nothing else guards the socket file.
//
// Completion: every call's handler runs exactly once, on the connection queue, with the reply
// line, `BackendError::hostNotConnected()` (no connection, the write failed, or the connection
// dropped while the call waited), `BackendError::timedOut()` (its reply time-out expired) or
// `BackendError::badResponse(...)` (its request identifier is that of a call still waiting; the
// earlier call goes on waiting). A call without a time-out waits as long as its connection
// neither answers it nor drops.
// Handlers run inside the step that decides them and hold the connection queue meanwhile.
class BackendTransport {
 public:
  struct Settings {
    std::chrono::milliseconds launchDeadline = kHostAppLaunchDeadline;
    std::chrono::milliseconds pollInterval = kHostAppPollInterval;
    // Where fault reports go; empty means `reportError`. Called from the connection queue and
    // from the thread on which a launch completes.
    Reporter report;
    // Multiplies every reply time-out (and so the I/O limit of calls that have one); tests
    // shorten them, production keeps 1.
    double replyTimeoutScale = 1.0;
    // A reply line (without its line feed) longer than this drops the connection.
    std::size_t maximumReplyLineBytes = kMaximumReplyLineBytes;
    // The I/O limit of calls without a reply time-out.
    std::chrono::milliseconds ioTimeoutWithoutReplyTimeout = kIoTimeoutWithoutReplyTimeout;
  };

  // Creates both queues; opens nothing until the first send.
  BackendTransport();
  explicit BackendTransport(Settings settings);

  // The extension keeps its transport for the whole process. Destroying one (tests do) fails
  // every waiting call with hostNotConnected, and later sends too, then closes the connection.
  // Must not run on the connection queue (from a handler).
  ~BackendTransport();
  BackendTransport(const BackendTransport&) = delete;
  BackendTransport& operator=(const BackendTransport&) = delete;

  // Queues the call and returns at once. `requestIdentifier` should differ from every call still
  // waiting (a call that repeats one fails at once); `requestData` is a compact JSON text
  // without a line feed. `method` only names the call when the host app is launched, which
  // happens only when `mayLaunchHostApp` is true and nobody listens. `replyTimeoutSeconds`
  // counts from the moment the request has been written; none waits without limit.
  //
  // A call may bring `replyReader`. A reply line that names the call (by a quick look at its
  // first members) is then read by it: when its reading confirms the id, the transport runs the
  // reading's `complete` instead of the handler (the handler is destroyed unrun), else the line
  // takes the usual way. Either way each call completes exactly once, with the outcome it would
  // have had without a reader.
  void send(std::string method, std::string requestIdentifier, std::string requestData,
            std::optional<double> replyTimeoutSeconds, bool mayLaunchHostApp,
            BackendReplyHandler completionHandler, BackendReplyReader replyReader = {});

 private:
  struct Call {
    std::string method;
    std::string requestIdentifier;
    std::string requestData;
    std::optional<double> replyTimeoutSeconds;
    bool mayLaunchHostApp;
    BackendReplyHandler completionHandler;
    BackendReplyReader replyReader;
  };

  // Why a read loop ended.
  enum class ReadEnd { closed, lineTooLong, outOfMemory };

  // Steps on the connection queue.
  void sendOnConnectionQueue(Call call);
  int openConnection(std::chrono::milliseconds connectLimit);
  int openConnectionLaunchingHostApp(const std::string& method,
                                     std::chrono::milliseconds connectLimit);
  void scheduleTimeout(const std::string& requestIdentifier, double seconds);
  void timeOut(const std::string& requestIdentifier);
  void deliver(std::string responseLine);
  // Delivers the line through the reader of the call it seems to name; false when that is not
  // what happened, and the line goes the usual way.
  bool deliverThroughReader(const std::string& responseLine);
  void reportNoReadableIdentifier();
  void endConnection(int descriptor, std::int64_t generation, ReadEnd end);
  void dropConnection(std::int64_t generation);
  // How long connecting and each write may go without progress for `call`.
  std::chrono::milliseconds ioLimit(const Call& call) const;
  // On the reader queue.
  void readUntilClosed(int descriptor, std::int64_t generation);
  ReadEnd readLines(int descriptor);

  Settings settings_;  // set once by the constructor; `report` is never empty

  // Owned by the connection queue.
  int socketDescriptor = -1;
  std::unordered_map<std::string, BackendReplyHandler> repliesAwaited;
  // The readers of the waiting calls that brought one; an entry goes with its call's.
  std::unordered_map<std::string, BackendReplyReader> readersAwaited;
  std::unordered_map<std::string, platform::DispatchWorkItem> timeoutsScheduled;
  std::int64_t connectionGeneration = 0;
  bool closing_ = false;  // set by the destructor: no more connects

  // Declared last so that they are destroyed first, while the state above still exists: the
  // reader queue ends its read loop, then the connection queue runs the steps left.
  platform::SerialQueue connectionQueue{"io.vessamoor.desktop.backend-connection"};
  platform::SerialQueue readerQueue{"io.vessamoor.desktop.backend-reader"};
};

}  // namespace vessamoor
