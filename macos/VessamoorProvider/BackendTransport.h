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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/internal/ReplyBacklog.h"
#include "macos/VessamoorProvider/internal/ReplyLine.h"
#include "platform/dispatch/SerialQueue.h"

namespace vessamoor {

// The socket path: "backend.sock" in the app group container (AppGroup.h); none when the
// container is not available. Worked out anew on every call (nothing is cached); any thread.
std::optional<std::string> backendSocketPath();

// One call as the transport holds it until it ends. The transport ends every call exactly once,
// on the connection queue: with its reply (`complete`) or with a failure (`fail`); both use the
// call up. Before that it may ask the call to read lines that seem to be its reply.
class BackendCall {
 public:
  BackendCall() = default;
  virtual ~BackendCall() = default;
  BackendCall(const BackendCall&) = delete;
  BackendCall& operator=(const BackendCall&) = delete;

  // Reads a reply line (in place: the padding follows it) in one strict walk and keeps what it
  // found, for `complete`; the line itself is gone once the read has returned. Gives the line's
  // "id" exactly as decode<BackendResponseIdentifier> reads it, none when the line has none
  // readable: this is what confirms that the line answers the call. May run on several lines
  // (one that only starts like the call's reply, then the reply); on the connection queue.
  // Throws std::bad_alloc when memory runs out.
  [[nodiscard]] virtual std::optional<std::string> read(PaddedText line) = 0;
  // Ends the call with what the last `read` kept, once that read gave the call's id.
  virtual void complete() && = 0;
  // Ends the call with `error`.
  virtual void fail(BackendError error) && = 0;
};

// How long a launched host app gets to start listening, and how often it is tried meanwhile.
inline constexpr std::chrono::milliseconds kHostAppLaunchDeadline{20'000};
inline constexpr std::chrono::milliseconds kHostAppPollInterval{500};
// The longest reply line taken: room for a listing of a million items.
inline constexpr std::size_t kMaximumReplyLineBytes = std::size_t{400} << 20;
// How long connecting or a write may go without progress when the call has no reply time-out.
inline constexpr std::chrono::milliseconds kIoTimeoutWithoutReplyTimeout{30'000};
// The most memory that the reply lines read and not yet taken by the connection queue may hold
// (one line alone may hold more, up to the line limit). A reply of a folder of 2,000 items is
// about 700 KB, so this holds a dozen of them: the connection queue, which takes lines far more
// slowly than the read loop reads them, always finds the next one read, and a queue held up
// (a completion that waits, answers that the system does not read) keeps a few megabytes of
// replies, not every reply the host app sends meanwhile. In bench_backend_transport 100,000
// pipelined calls went at 94,000-100,000 a second with it, and at 93,000-104,000 without a bound.
inline constexpr std::size_t kReplyBacklogBytes = std::size_t{8} << 20;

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
// Backlog: the reply lines that the read loop has read and the connection queue has not yet
// taken hold at most `replyBacklogBytes` of memory, except one line alone that is longer (up to
// the line limit). While the next line would pass that, the read loop waits, on an event, and
// reads no more, so that a connection queue held up (a completion that waits, answers that the
// system does not read) leaves the host app's further replies in the socket, not in memory.
// While the write of a request waits for room the loop reads on regardless, since a host app may
// take the request only once its replies have gone out. So that such writes cannot bring in
// reply after reply while the queue is held up, no request is written while the lines queued hold
// more than half the budget: the calls sent meanwhile wait, in order and in memory (a request is
// small), until the queue has taken those lines, and only then are written and their reply
// time-outs armed. Every call still ends exactly once: lines wait their turn, time-outs still
// fall due, a connection that ends meanwhile is seen once the loop reads again, when its waiting
// calls fail, and calls not yet written when the transport is destroyed fail with
// hostNotConnected. The wait ends as the queue takes lines, and at once when the transport is
// destroyed.
//
// Peer: a connection counts only when the process listening on the socket runs as this
// process's user; a listener of any other user is logged at error level, closed, and treated as
// nobody listening, since nothing else guards the socket file.
//
// Completion: every call ends exactly once, on the connection queue: with its reply line
// (`BackendCall::complete`, after the call's own reading of the line), or with a failure
// (`BackendCall::fail`): `BackendError::hostNotConnected()` (no connection, the write failed,
// or the connection dropped while the call waited), `BackendError::timedOut()` (its reply
// time-out expired) or `BackendError::badResponse(...)` (its request identifier is that of a
// call still waiting; the earlier call goes on waiting). A call without a time-out waits as
// long as its connection neither answers it nor drops. A call is taken out of the tables before
// it ends, so nothing can end it twice; the transport owns it until then, and destroys it once
// it has ended.
// Calls end inside the step that decides them and hold the connection queue meanwhile.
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
    // The most memory that reply lines read and not yet taken may hold.
    std::size_t replyBacklogBytes = kReplyBacklogBytes;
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
  // A reply line reaches its call one way: a quick look at the line's first members for its id
  // finds the waiting call, whose own strict reading of the line confirms the id and decodes
  // it in the same walk. A line that the look cannot place has its id decoded alone first, and
  // is then read by the call it names. A line whose reading runs out of memory (the JSON
  // parser's own allocations included) drops the connection that read it, as running out of
  // memory while reading does, and so ends every call waiting on it; a line left over from a
  // connection that has ended already touches no newer one.
  void send(std::string method, std::string requestIdentifier, std::string requestData,
            std::optional<double> replyTimeoutSeconds, bool mayLaunchHostApp,
            std::unique_ptr<BackendCall> call);

 private:
  struct Call {
    std::string method;
    std::string requestIdentifier;
    std::string requestData;
    std::optional<double> replyTimeoutSeconds;
    bool mayLaunchHostApp;
    std::unique_ptr<BackendCall> call;
  };
  using Waiting = std::unordered_map<std::string, std::unique_ptr<BackendCall>>;

  // Why a read loop ended.
  enum class ReadEnd { closed, lineTooLong, outOfMemory };

  // Steps on the connection queue.
  // Writes `call` now, or after the calls held back before it while the backlog holds reading
  // back.
  void sendOrHoldBack(Call call);
  // Writes the calls held back, in order, while the backlog lets it.
  void sendHeldBack();
  void sendOnConnectionQueue(Call call);
  int openConnection(std::chrono::milliseconds connectLimit);
  int openConnectionLaunchingHostApp(const std::string& method,
                                     std::chrono::milliseconds connectLimit);
  void scheduleTimeout(const std::string& requestIdentifier, double seconds);
  void timeOut(const std::string& requestIdentifier);
  // `generation` is that of the connection whose read loop read the line.
  void deliver(ReplyLine responseLine, std::int64_t generation);
  // The waiting call that the line answers, read and taken out of the tables; none when the
  // line answers no call (logged, and reported when it has no readable id).
  std::unique_ptr<BackendCall> takeAnsweredCall(ReplyLine responseLine);
  std::unique_ptr<BackendCall> takeCall(Waiting::iterator waiting);
  void reportNoReadableIdentifier();
  void endConnection(int descriptor, std::int64_t generation, ReadEnd end);
  void dropConnection(std::int64_t generation);
  // How long connecting and each write may go without progress for `call`.
  std::chrono::milliseconds ioLimit(const Call& call) const;
  // On the reader queue.
  void readUntilClosed(int descriptor, std::int64_t generation);
  ReadEnd readLines(int descriptor, std::int64_t generation);

  Settings settings_;  // set once by the constructor; `report` is never empty

  // Owned by the connection queue.
  int socketDescriptor = -1;
  Waiting repliesAwaited;
  std::unordered_map<std::string, platform::DispatchWorkItem> timeoutsScheduled;
  std::int64_t connectionGeneration = 0;
  bool closing_ = false;       // set by the destructor: no more connects
  std::deque<Call> heldBack_;  // calls not yet written while the backlog holds reading back

  // Shared by the read loop and the connection queue; thread-safe.
  ReplyBacklog backlog_;

  // Declared last so that they are destroyed first, while the state above still exists: the
  // reader queue ends its read loop, then the connection queue runs the steps left.
  platform::SerialQueue connectionQueue{"io.vessamoor.desktop.backend-connection"};
  platform::SerialQueue readerQueue{"io.vessamoor.desktop.backend-reader"};
};

}  // namespace vessamoor
