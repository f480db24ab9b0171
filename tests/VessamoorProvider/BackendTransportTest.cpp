// The socket transport against a fake host app on a real Unix-domain socket: framing, reply
// matching, time-outs, drops and connection generations. Calls read their replies as the
// client's do (testsupport::decodingCall).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "macos/VessamoorProvider/internal/ReplyLineBuffer.h"
#include "tests/VessamoorProvider/fakes/TransportFixture.h"
#include "tests/support/Gate.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::describe;
using testsupport::FakeHostApp;
using testsupport::FakeHostConnection;
using testsupport::kEmptyResult;
using testsupport::markedReply;
using testsupport::markedResult;
using testsupport::resultReply;

// A getItem request line for `id` whose identifier is `padding`.
std::string paddedRequest(const std::string& id, const std::string& padding) {
  return R"({"jsonrpc":"2.0","method":"getItem","params":{"identifier":")" + padding +
         R"("},"id":")" + id + R"("})";
}

// A reply to `id` of `bytes` bytes (without its line feed), which reads as markedResult(id).
std::string paddedReply(const std::string& id, std::size_t bytes) {
  std::string reply = resultReply(id, R"({"identifier":")" + id + R"(","pad":""})");
  reply.insert(reply.size() - 3, bytes - reply.size(), 'x');  // inside the pad's quotes
  return reply;
}

class BackendTransportTest : public testsupport::TransportTest {
 protected:
  // Sends `line` as the call `id`, without a time-out. Its completion holds the connection queue
  // at `gate`: it runs `first` (when given), holds until the gate opens, then hands its outcome
  // to the call's probe.
  void sendHeldAt(const testsupport::Gate& gate, const std::string& id, const std::string& line,
                  std::function<void()> first = {}) {
    transport().send("getItem", id, line, std::nullopt, false,
                     testsupport::decodingCall(
                         [hold = gate.holder(), first = std::move(first),
                          probe = calls.handler(id)](testsupport::CallOutcome outcome) mutable {
                           if (first) first();
                           hold();
                           std::move(probe)(std::move(outcome));
                         }));
  }

  // A fake host app listening on the socket, and the connection that the first send opens.
  FakeHostConnection connectWith(FakeHostApp& host, const std::string& firstId,
                                 std::optional<double> timeout = std::nullopt) {
    send(firstId, timeout);
    auto connection = host.accept();
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  std::filesystem::path makeContainer() {
    std::filesystem::create_directories(container());
    return socketPath();
  }
};

const std::string kHostNotConnected = "error 1";
const std::string kTimedOut = "error 2";

TEST_F(BackendTransportTest, WritesEachRequestAsOneLine) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  send("B");
  EXPECT_EQ(connection.readLines(2), (std::vector<std::string>{request("A"), request("B")}));
  EXPECT_EQ(logged(LogLevel::info, "connected to the host app at "),
            (std::vector<std::string>{"connected to the host app at " + socketPath().string()}));
}

// Many calls in flight at once: requests and replies cross read boundaries in both directions.
TEST_F(BackendTransportTest, ManyPipelinedCallsEachGetTheirReply) {
  FakeHostApp host(makeContainer());
  host.answerWith([](const std::string& request) -> std::vector<std::string> {
    auto id = testsupport::jsonIdOf(request);
    if (!id) return {};
    return {markedReply(*id, *id)};
  });
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; ++i) send("call-" + std::to_string(i), 30.0);
  for (int i = 0; i < kCalls; ++i) {
    std::string id = "call-" + std::to_string(i);
    auto reply = calls.waitFor(id);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(describe(*reply), markedResult(id));
  }
  EXPECT_EQ(logged(LogLevel::info, "connected to the host app").size(), 1u);
  EXPECT_TRUE(logged(LogLevel::error, "").empty());
}

TEST_F(BackendTransportTest, FramesRepliesAcrossAndWithinReads) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  send("B");
  send("C");
  ASSERT_EQ(connection.readLines(3).size(), 3u);

  // Two replies in one write, delivered as two lines in order.
  connection.write(markedReply("B", "1") + "\n" + markedReply("A", "2") + "\n");
  EXPECT_EQ(describe(calls.waitFor("A").value()), markedResult("2"));
  EXPECT_EQ(describe(calls.waitFor("B").value()), markedResult("1"));
  EXPECT_EQ(calls.completionOrder(), (std::vector<std::string>{"B", "A"}));

  // One reply over several writes, delivered once its line feed has come; an escaped line feed
  // inside it ends nothing.
  std::string reply = markedReply("C", R"(a\nb)");
  connection.write(reply.substr(0, 5));
  std::this_thread::sleep_for(30ms);
  connection.write(reply.substr(5, 20));
  std::this_thread::sleep_for(30ms);
  connection.write(reply.substr(25));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(calls.completed("C"));
  connection.write("\n");
  EXPECT_EQ(describe(calls.waitFor("C").value()), markedResult("a\nb"));
}

TEST_F(BackendTransportTest, RepliesInAnyOrderReachTheirOwnCalls) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "id-0");
  for (int i = 1; i < 5; ++i) send("id-" + std::to_string(i));
  auto lines = connection.readLines(5);
  ASSERT_EQ(lines.size(), 5u);
  for (int i : {3, 0, 4, 2, 1}) {
    connection.writeLine(markedReply("id-" + std::to_string(i), std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    std::string id = "id-" + std::to_string(i);
    EXPECT_EQ(describe(calls.waitFor(id).value()), markedResult(std::to_string(i)));
  }
  EXPECT_EQ(calls.completionOrder(),
            (std::vector<std::string>{"id-3", "id-0", "id-4", "id-2", "id-1"}));
}

TEST_F(BackendTransportTest, RepliesWithoutAReadableIdAreReportedAndDropped) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A", 30.0);
  ASSERT_TRUE(connection.readLine());
  const std::string unreadable[] = {
      "",                            // an empty line
      "not json",                    //
      R"({"id":5,"result":{}})",     // a number
      R"({"id":null,"result":{}})",  //
      R"({"result":{}})",            // no id
      R"(["A"])",                    // not an object
      R"({"id":"A","result":{})",    // cut short
  };
  for (const auto& line : unreadable) connection.writeLine(line);
  connection.writeLine(resultReply("A"));

  EXPECT_EQ(describe(calls.waitFor("A").value()), kEmptyResult);
  std::vector<std::string> expected(std::size(unreadable),
                                    "the host app sent a reply with no readable id");
  EXPECT_EQ(logged(LogLevel::error, "the host app sent"), expected);
  EXPECT_EQ(reports->messages(), expected);
}

TEST_F(BackendTransportTest, ReplyThatNothingWaitsForIsLoggedAndTheConnectionStays) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  ASSERT_TRUE(connection.readLine());
  connection.writeLine(resultReply("nobody"));
  connection.writeLine(resultReply("a"));  // identifiers match exactly, case included
  connection.writeLine(resultReply("A"));
  EXPECT_EQ(describe(calls.waitFor("A").value()), kEmptyResult);

  send("B");
  EXPECT_EQ(connection.readLine(), request("B"));  // the same connection
  connection.writeLine(resultReply("B"));
  EXPECT_EQ(describe(calls.waitFor("B").value()), kEmptyResult);
  EXPECT_EQ(logged(LogLevel::error, "the host app answered"),
            (std::vector<std::string>{"the host app answered nobody, which nothing was waiting for",
                                      "the host app answered a, which nothing was waiting for"}));
  EXPECT_TRUE(reports->messages().empty());
  EXPECT_FALSE(host.accept(50ms).has_value());
}

TEST_F(BackendTransportTest, TimeOutThenLateReply) {
  FakeHostApp host(makeContainer());
  // Before the send: the time-out counts from the write, which comes after it.
  auto start = std::chrono::steady_clock::now();
  auto connection = connectWith(host, "slow", 0.1);
  ASSERT_TRUE(connection.readLine());
  EXPECT_EQ(describe(calls.waitFor("slow").value()), kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_EQ(logged(LogLevel::error, "the host app did not answer"),
            (std::vector<std::string>{"the host app did not answer slow in time"}));

  // The late reply finds nothing; the connection stays up.
  connection.writeLine(resultReply("slow"));
  send("next", 5.0);
  EXPECT_EQ(connection.readLine(), request("next"));
  connection.writeLine(resultReply("next"));
  EXPECT_EQ(describe(calls.waitFor("next").value()), kEmptyResult);
  EXPECT_EQ(
      logged(LogLevel::error, "the host app answered"),
      (std::vector<std::string>{"the host app answered slow, which nothing was waiting for"}));
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(BackendTransportTest, AReplyCancelsItsTimeOut) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "quick", 0.15);
  ASSERT_TRUE(connection.readLine());
  connection.writeLine(resultReply("quick"));
  EXPECT_EQ(describe(calls.waitFor("quick").value()), kEmptyResult);
  std::this_thread::sleep_for(300ms);  // past the time-out: it must not fire
  EXPECT_TRUE(logged(LogLevel::error, "the host app did not answer").empty());
}

TEST_F(BackendTransportTest, CallsWithoutATimeOutWaitForTheirReply) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "patient");
  send("timed", 0.05);
  ASSERT_EQ(connection.readLines(2).size(), 2u);
  EXPECT_EQ(describe(calls.waitFor("timed").value()), kTimedOut);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(calls.completed("patient"));
  connection.writeLine(resultReply("patient"));
  EXPECT_EQ(describe(calls.waitFor("patient").value()), kEmptyResult);
}

TEST_F(BackendTransportTest, DisconnectFailsEveryWaitingCallAndTheNextSendConnectsAnew) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A", 30.0);
  send("B");
  send("C", 30.0);
  ASSERT_EQ(connection.readLines(3).size(), 3u);
  connection.close();
  for (const char* id : {"A", "B", "C"})
    EXPECT_EQ(describe(calls.waitFor(id).value()), kHostNotConnected);
  EXPECT_EQ(logged(LogLevel::error, "the host app disconnected"),
            (std::vector<std::string>{"the host app disconnected with 3 calls still waiting"}));
  EXPECT_TRUE(reports->messages().empty());

  send("D", 30.0);
  auto second = host.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->readLine(), request("D"));
  second->writeLine(resultReply("D"));
  EXPECT_EQ(describe(calls.waitFor("D").value()), kEmptyResult);
  EXPECT_EQ(logged(LogLevel::info, "connected to the host app").size(), 2u);
  // The armed time-outs died with the connection.
  EXPECT_TRUE(logged(LogLevel::error, "the host app did not answer").empty());
}

TEST_F(BackendTransportTest, HalfALineAtCloseIsNeverDelivered) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  ASSERT_TRUE(connection.readLine());
  connection.write(R"({"jsonrpc":"2.0","id":"A","result":{})");
  connection.close();
  EXPECT_EQ(describe(calls.waitFor("A").value()), kHostNotConnected);
  EXPECT_TRUE(logged(LogLevel::error, "the host app sent").empty());
}

TEST_F(BackendTransportTest, WriteAfterThePeerClosedFailsAndAnOldGenerationEndsQuietly) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "waiting");

  // The handler of "first" holds the connection queue while two sends queue behind it and the
  // host closes; the read loop's end step of this connection therefore comes after both sends,
  // whether the loop sees the host's close before the handler returns or the failed write's
  // shutdown after it.
  testsupport::Gate hostClosed;
  sendHeldAt(hostClosed, "first", request("first"), [&] {
    send("fails");
    send("reconnects", 30.0);
  });
  ASSERT_EQ(connection.readLines(2).size(), 2u);
  connection.writeLine(resultReply("first"));
  ASSERT_TRUE(hostClosed.waitUntilHolding());  // the two sends are queued
  connection.close();
  hostClosed.open();

  EXPECT_EQ(describe(calls.waitFor("first").value()), kEmptyResult);
  EXPECT_EQ(describe(calls.waitFor("fails").value()), kHostNotConnected);
  EXPECT_EQ(describe(calls.waitFor("waiting").value()), kHostNotConnected);
  EXPECT_EQ(logged(LogLevel::error, "writing a request"),
            (std::vector<std::string>{"writing a request to the host app failed: Broken pipe"}));
  EXPECT_EQ(logged(LogLevel::error, "the host app disconnected"),
            (std::vector<std::string>{"the host app disconnected with 1 calls still waiting"}));

  // "reconnects" went out on a new connection; the old connection's end leaves it waiting.
  auto second = host.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->readLine(), request("reconnects"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(calls.completed("reconnects"));
  second->writeLine(resultReply("reconnects"));
  EXPECT_EQ(describe(calls.waitFor("reconnects").value()), kEmptyResult);
  EXPECT_EQ(logged(LogLevel::error, "the host app disconnected").size(), 1u);
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(BackendTransportTest, DestroyingTheTransportFailsWaitingCalls) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A", 30.0);
  send("B");  // no time-out; the same connection
  ASSERT_EQ(connection.readLines(2).size(), 2u);
  destroyTransport();
  // Completed by the destructor itself, before it returned.
  ASSERT_TRUE(calls.completed("A") && calls.completed("B"));
  EXPECT_EQ(describe(calls.waitFor("A").value()), kHostNotConnected);
  EXPECT_EQ(describe(calls.waitFor("B").value()), kHostNotConnected);
  EXPECT_TRUE(connection.waitForEndOfStream());
}

// A host app that never ends a line cannot make the transport buffer without bound: past the
// limit the connection is dropped, its calls fail, and the next call connects anew.
TEST_F(BackendTransportTest, ReplyLineLongerThanTheLimitDropsTheConnection) {
  settings.maximumReplyLineBytes = 1000;
  FakeHostApp host(makeContainer());
  // A reply of exactly the limit is taken.
  std::optional<FakeHostConnection> connection = connectWith(host, "at the limit");
  ASSERT_TRUE(connection->readLine());
  std::string reply = markedReply("at the limit", "");
  const std::size_t padding = 1000 - reply.size();
  reply.insert(reply.size() - 3, padding, 'x');  // inside the identifier's quotes
  ASSERT_EQ(reply.size(), 1000u);
  connection->writeLine(reply);
  EXPECT_EQ(describe(calls.waitFor("at the limit").value()),
            markedResult(std::string(padding, 'x')));

  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one byte more", std::string(1001, ' ') + "\n"},
      {"never ended", std::string(200'000, 'x')},
      {"ended after the limit", std::string(5000, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.name, 30.0);
    // The first case goes out on the connection above; each drop makes the next call connect.
    if (!connection) {
      auto next = host.accept();
      ASSERT_TRUE(next);
      connection.emplace(std::move(*next));
    }
    ASSERT_TRUE(connection->readLine());
    (void)connection->write(c.bytes);  // the transport may drop the connection meanwhile
    EXPECT_EQ(describe(calls.waitFor(c.name).value()), kHostNotConnected);
    EXPECT_TRUE(connection->waitForEndOfStream());
    connection.reset();
  }
  const std::string text = "the host app sent a reply line longer than 1000 bytes";
  EXPECT_EQ(logged(LogLevel::error, "the host app sent"), std::vector<std::string>(3, text));
  EXPECT_EQ(reports->messages(), std::vector<std::string>(3, text));
}

// A call whose reading of its reply runs out of memory ends with the connection, as when reading
// the stream runs out of memory: every waiting call fails once, and the next call connects anew.
TEST_F(BackendTransportTest, ReadingAReplyThatRunsOutOfMemoryDropsTheConnection) {
  class OutOfMemoryReading final : public vessamoor::BackendCall {
   public:
    explicit OutOfMemoryReading(testsupport::CallHandler handler) : handler_(std::move(handler)) {}
    std::optional<std::string> read(vessamoor::PaddedText) override { throw std::bad_alloc(); }
    void complete() && override { std::move(handler_)(std::string("read")); }
    void fail(vessamoor::BackendError error) && override { std::move(handler_)(error); }

   private:
    testsupport::CallHandler handler_;
  };
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A", 30.0);
  transport().send("getItem", "big", request("big"), 30.0, false,
                   std::make_unique<OutOfMemoryReading>(calls.handler("big")));
  ASSERT_EQ(connection.readLines(2).size(), 2u);
  connection.writeLine(resultReply("big"));
  EXPECT_EQ(describe(calls.waitFor("big").value()), kHostNotConnected);
  EXPECT_EQ(describe(calls.waitFor("A").value()), kHostNotConnected);
  const std::string text = "reading a reply of the host app ran out of memory";
  EXPECT_EQ(logged(LogLevel::error, "reading a reply"), std::vector<std::string>{text});
  EXPECT_EQ(reports->messages(), std::vector<std::string>{text});

  auto next = connectWith(host, "after");
  ASSERT_EQ(next.readLine(), request("after"));
  next.writeLine(resultReply("after"));
  EXPECT_EQ(describe(calls.waitFor("after").value()), kEmptyResult);
}

// A line that an ended connection's read loop queued, whose reading runs out of memory once a
// new connection is up, ends nothing of the new connection: only the line's own connection is
// dropped, and it is gone already.
TEST_F(BackendTransportTest, OldConnectionsLineThatRunsOutOfMemoryLeavesTheNewConnection) {
  // Runs out of memory on its first reading only, then reads as the client's calls do.
  class OutOfMemoryOnce final : public vessamoor::BackendCall {
   public:
    explicit OutOfMemoryOnce(std::unique_ptr<vessamoor::BackendCall> reading)
        : reading_(std::move(reading)) {}
    std::optional<std::string> read(vessamoor::PaddedText line) override {
      if (!ranOut_) {
        ranOut_ = true;
        throw std::bad_alloc();
      }
      return reading_->read(line);
    }
    void complete() && override { std::move(*reading_).complete(); }
    void fail(vessamoor::BackendError error) && override {
      std::move(*reading_).fail(std::move(error));
    }

   private:
    std::unique_ptr<vessamoor::BackendCall> reading_;
    bool ranOut_ = false;
  };
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "waiting");

  // The handler of "first" holds the connection queue while a send that fails (the host has
  // closed) drops the first connection and "new" goes out on a second one; only then does the
  // line that the first connection's read loop queued, naming "new", come to be read.
  testsupport::Gate hostClosed;
  sendHeldAt(hostClosed, "first", request("first"), [&] {
    send("fails");
    transport().send("getItem", "new", request("new"), std::nullopt, false,
                     std::make_unique<OutOfMemoryOnce>(calls.call("new")));
  });
  ASSERT_EQ(connection.readLines(2).size(), 2u);
  connection.writeLine(resultReply("first"));
  ASSERT_TRUE(hostClosed.waitUntilHolding());  // the two sends are queued
  connection.writeLine(markedReply("new", "from the first connection"));
  connection.close();
  hostClosed.open();

  EXPECT_EQ(describe(calls.waitFor("fails").value()), kHostNotConnected);
  EXPECT_EQ(describe(calls.waitFor("waiting").value()), kHostNotConnected);
  auto second = host.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->readLine(), request("new"));
  const std::string text = "reading a reply of the host app ran out of memory";
  ASSERT_TRUE(waitForLogged(LogLevel::error, text));
  second->writeLine(markedReply("new", "from the second connection"));
  EXPECT_EQ(describe(calls.waitFor("new").value()), markedResult("from the second connection"));
  EXPECT_EQ(reports->messages(), std::vector<std::string>{text});
  EXPECT_FALSE(host.accept(50ms).has_value());  // the second connection stayed up
}

// Writes `bytes` to `descriptor` without blocking for as long as its reader takes them, and
// stops once no more could be written for `stall`; how many bytes went out.
std::size_t writeUntilStalled(int descriptor, std::string_view bytes,
                              std::chrono::milliseconds stall) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{descriptor, POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(stall.count())) == 0) break;
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  return sent;
}

// While the connection queue is held up (here by a completion that waits), the read loop reads
// no further than the backlog's budget allows: the host app's further replies wait in the
// socket. Whether the queue then goes on or the transport is destroyed, every call ends once.
TEST_F(BackendTransportTest, HeldUpConnectionQueueLeavesFurtherRepliesInTheSocket) {
  constexpr std::size_t kBudget = 256 << 10;
  constexpr std::size_t kLineBytes = 64 << 10;
  constexpr int kCalls = 64;  // 4 MiB of replies, sixteen times the budget
  settings.replyBacklogBytes = kBudget;
  FakeHostApp host(makeContainer());
  for (const bool destroyed : {false, true}) {
    const std::string name = destroyed ? "destroyed " : "released ";
    SCOPED_TRACE(name);
    // The holder's completion waits at the gate until the test opens it, at the latest when the
    // case ends, however it ends.
    testsupport::Gate gate;
    sendHeldAt(gate, name + "holder", request(name + "holder"));
    auto connection = host.accept();
    ASSERT_TRUE(connection);
    for (int i = 0; i < kCalls; ++i) send(name + std::to_string(i));
    ASSERT_EQ(connection->readLines(kCalls + 1).size(), kCalls + 1);
    connection->writeLine(markedReply(name + "holder", "held"));
    ASSERT_TRUE(gate.waitUntilHolding());

    std::string replies;
    for (int i = 0; i < kCalls; ++i) {
      replies += paddedReply(name + std::to_string(i), kLineBytes) + "\n";
    }
    // What the socket itself holds, made small beside the budget.
    int socketBytes = 64 << 10;
    socklen_t size = sizeof socketBytes;
    ASSERT_EQ(::setsockopt(connection->descriptor(), SOL_SOCKET, SO_SNDBUF, &socketBytes, size), 0);
    ASSERT_EQ(::getsockopt(connection->descriptor(), SOL_SOCKET, SO_SNDBUF, &socketBytes, &size),
              0);
    const std::size_t written = writeUntilStalled(connection->descriptor(), replies, 300ms);
    // Queued within the budget, one line waiting to be queued, the rest of its read, and what
    // the socket holds.
    EXPECT_LE(written, kBudget + 2 * kLineBytes + vessamoor::kReplyReadBytes +
                           2 * static_cast<std::size_t>(socketBytes))
        << "of " << replies.size();

    gate.open();
    if (destroyed) {
      destroyTransport();
      // Each call ended once: with its reply when that was read in time, or with the drop.
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = name + std::to_string(i);
        const std::string outcome = describe(calls.waitFor(id).value());
        EXPECT_TRUE(outcome == markedResult(id) || outcome == kHostNotConnected) << outcome;
      }
    } else {
      ASSERT_TRUE(connection->write(std::string_view(replies).substr(written)));
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = name + std::to_string(i);
        EXPECT_EQ(describe(calls.waitFor(id).value()), markedResult(id));
      }
      destroyTransport();  // the next case connects anew
    }
    EXPECT_EQ(describe(calls.waitFor(name + "holder").value()), markedResult("held"));
  }
}

// Requests sent while the replies already read hold the backlog wait, unwritten, until the
// connection queue has taken those replies. Otherwise every write that waits for room (the host
// app answers before it reads on, and requests here soon fill the socket) would bring in the
// replies written meanwhile, past the budget, for as long as requests are queued: a queue then
// held up would keep every one of them. Once it goes on, the requests go out in order and every
// call gets its reply; destroyed meanwhile, the calls not yet written fail once.
TEST_F(BackendTransportTest, RequestsWaitUnwrittenWhileTheRepliesReadHoldTheBacklog) {
  constexpr std::size_t kBudget = 256 << 10;
  constexpr std::size_t kLineBytes = 64 << 10;
  constexpr int kCalls = 200;  // 13 MB of replies, fifty times the budget
  settings.replyBacklogBytes = kBudget;
  FakeHostApp host(makeContainer());
  host.answerWith([](const std::string& request) -> std::vector<std::string> {
    const auto id = testsupport::jsonIdOf(request);
    if (!id) return {};
    return {paddedReply(*id, kLineBytes)};
  });
  const std::string padding(8 << 10, 'p');
  for (const bool destroyed : {false, true}) {
    const std::string name = destroyed ? "destroyed " : "released ";
    SCOPED_TRACE(name);
    // Calls whose completions hold the connection queue until the test opens their gates, at the
    // latest when the case ends, however it ends. Every send is queued before the first of them
    // runs: the opener's completion holds the queue meanwhile.
    testsupport::Gate opening;
    testsupport::Gate holding;
    sendHeldAt(opening, name + "opener", paddedRequest(name + "opener", padding));
    ASSERT_TRUE(opening.waitUntilHolding());
    const std::size_t openerRequests = host.requestsRead();
    sendHeldAt(holding, name + "0", paddedRequest(name + "0", padding));
    for (int i = 1; i < kCalls; ++i) {
      const std::string id = name + std::to_string(i);
      transport().send("getItem", id, paddedRequest(id, padding), std::nullopt, false,
                       calls.call(id));
    }
    opening.open();
    // The first reply comes first: from here on the connection queue is held up.
    ASSERT_TRUE(holding.waitUntilHolding());
    // Shows that no more requests go out while it is held (those written before it was are read).
    std::this_thread::sleep_for(300ms);
    const std::size_t requests = host.requestsRead() - openerRequests;
    EXPECT_LT(requests, static_cast<std::size_t>(kCalls) / 4) << "requests written";

    holding.open();
    std::vector<std::string> ids = {name + "opener"};
    for (int i = 0; i < kCalls; ++i) ids.push_back(name + std::to_string(i));
    if (destroyed) {
      destroyTransport();
      for (const auto& id : ids) {
        const std::string outcome = describe(calls.waitFor(id).value());
        EXPECT_TRUE(outcome == markedResult(id) || outcome == kHostNotConnected) << outcome;
      }
    } else {
      for (const auto& id : ids) EXPECT_EQ(describe(calls.waitFor(id).value()), markedResult(id));
      destroyTransport();  // the next case connects anew
    }
  }
}

// A host app may take the next request only once its reply to the last one has gone out. While
// the connection queue writes requests to it, the read loop reads on past the backlog's budget,
// so that neither side waits for the other for good.
TEST_F(BackendTransportTest, HostAppThatAnswersBeforeReadingOnGetsEveryRequest) {
  constexpr int kCalls = 200;
  constexpr std::size_t kLineBytes = 8 << 10;  // both ways: the sockets hold few of them
  settings.replyBacklogBytes = 64 << 10;
  settings.ioTimeoutWithoutReplyTimeout = 5s;  // ends the test soon should the two wait
  FakeHostApp host(makeContainer());
  const std::string padding(kLineBytes, 'p');
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::to_string(i);
    transport().send("getItem", id, paddedRequest(id, padding), std::nullopt, false,
                     calls.call(id));
  }
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  for (int i = 0; i < kCalls; ++i) {
    const auto request = connection->readLine();
    ASSERT_TRUE(request) << i;
    const std::string id = testsupport::jsonIdOf(*request).value_or("");
    // Blocking: the next request is read only once this reply has gone out.
    ASSERT_TRUE(connection->writeLine(
        resultReply(id, R"({"identifier":")" + id + R"(","pad":")" + padding + R"("})")))
        << i;
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(describe(calls.waitFor(std::to_string(i)).value()), markedResult(std::to_string(i)));
  }
}

// A host app that accepts but stops reading holds no write for good: a write without progress
// for the call's I/O limit drops the connection, and the calls queued behind go on.
TEST_F(BackendTransportTest, WriteThatMakesNoProgressDropsTheConnection) {
  settings.ioTimeoutWithoutReplyTimeout = 300ms;
  FakeHostApp host(makeContainer());
  struct Case {
    std::string name;
    std::optional<double> replyTimeout;
  };
  const Case cases[] = {{"with a reply time-out", 0.3}, {"without one", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string waiting = "waiting " + c.name;
    const std::string big = "big " + c.name;
    auto connection = connectWith(host, waiting);
    ASSERT_TRUE(connection.readLine());
    // Far more than the socket's buffers hold; nobody reads it.
    transport().send("getItem", big, std::string(8 << 20, 'x'), c.replyTimeout, false,
                     calls.call(big));
    EXPECT_EQ(describe(calls.waitFor(big, 30s).value()), kHostNotConnected);
    EXPECT_EQ(describe(calls.waitFor(waiting).value()), kHostNotConnected);
  }
  EXPECT_EQ(logged(LogLevel::error, "writing a request"),
            std::vector<std::string>(
                2, "writing a request to the host app failed: Connection timed out"));
  // The queue was not held: a later call connects anew and is answered.
  auto connection = connectWith(host, "after");
  ASSERT_EQ(connection.readLine(), request("after"));
  connection.writeLine(resultReply("after"));
  EXPECT_EQ(describe(calls.waitFor("after").value()), kEmptyResult);
}

// Text from the host app reaches a log line escaped and cut, never as it came.
TEST_F(BackendTransportTest, UnmatchedIdIsLoggedEscapedAndCut) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  ASSERT_TRUE(connection.readLine());
  const std::string tail(1500, 'x');
  // JSON escapes: the id holds a carriage return, an escape character and a line feed.
  connection.writeLine(R"({"id":"evil\r\u001b[2Jline\nnext)" + tail + R"(","result":{}})");
  connection.writeLine(resultReply("A"));
  ASSERT_TRUE(calls.waitFor("A"));

  const std::string escaped = R"(evil\r\x1b[2Jline\nnext)";
  const std::size_t idBytes = 4 + 1 + 1 + 3 + 4 + 1 + 4 + tail.size();
  EXPECT_EQ(logged(LogLevel::error, "the host app answered"),
            (std::vector<std::string>{
                "the host app answered " + escaped +
                std::string(platform::kForeignTextLimit - escaped.size(), 'x') + "\u2026 (" +
                std::to_string(idBytes) + " bytes), which nothing was waiting for"}));
}

// A repeated identifier cannot take over the waiting call: it fails at once, is never sent, and
// the first call keeps its reply and its own time-out.
TEST_F(BackendTransportTest, RequestIdOfAWaitingCallIsRefused) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "first", 30.0);
  transport().send("getItem", "first", request("first"), 0.05, false, calls.call("second"));
  auto second = calls.waitFor("second");
  ASSERT_TRUE(second);
  const std::string text = "a request reused the identifier of a call still waiting";
  EXPECT_EQ(std::get<vessamoor::BackendError>(*second), vessamoor::BackendError::badResponse(text));
  EXPECT_EQ(
      logged(LogLevel::error, "a request reused"),
      (std::vector<std::string>{"a request reused the identifier first of a call still waiting"}));
  EXPECT_EQ(reports->messages(), std::vector<std::string>{text});

  send("next");
  EXPECT_EQ(connection.readLines(2), (std::vector<std::string>{request("first"), request("next")}));
  std::this_thread::sleep_for(200ms);  // past the refused call's time-out: nothing fires
  EXPECT_FALSE(calls.completed("first"));
  connection.writeLine(resultReply("first"));
  EXPECT_EQ(describe(calls.waitFor("first").value()), kEmptyResult);
}

// A completion handler that throws is its caller's fault; the transport's other calls still
// complete, and the process goes on.
TEST_F(BackendTransportTest, AThrowingHandlerLeavesTheOtherCallsToComplete) {
  FakeHostApp host(makeContainer());
  auto connection = connectWith(host, "A");
  auto probe = calls.handler("throws");
  transport().send("getItem", "throws", request("throws"), std::nullopt, false,
                   testsupport::decodingCall(
                       [probe = std::move(probe)](testsupport::CallOutcome outcome) mutable {
                         std::move(probe)(std::move(outcome));
                         throw std::runtime_error("boom");
                       }));
  send("B");
  ASSERT_EQ(connection.readLines(3).size(), 3u);
  connection.close();
  for (const char* id : {"A", "throws", "B"}) {
    EXPECT_EQ(describe(calls.waitFor(id).value()), kHostNotConnected) << id;
  }
  EXPECT_EQ(logged(LogLevel::error, "a completion handler"),
            (std::vector<std::string>{"a completion handler of the transport threw: boom"}));
}

}  // namespace
