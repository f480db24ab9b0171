// Connecting to the host app, its socket path, and launching it when nobody listens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fd/UniqueFd.h"
#include "tests/VessamoorProvider/fakes/TransportFixture.h"
#include "tests/VessamoorProvider/fakes/WallClockShift.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::describe;
using testsupport::FakeHostApp;
using testsupport::kEmptyResult;
using testsupport::markedReply;
using testsupport::markedResult;
using testsupport::ScopedEnv;

const std::string kHostNotConnected = "error 1";

// A host app that, once started, waits FAKE_HOST_DELAY seconds (default 1), then listens on the
// socket (as user FAKE_HOST_UID when set), answers every request line of one connection with an
// empty result and exits at its end. It records its arguments in <containers>/launched-with.
const std::string kHostAppScript = R"(#!/usr/bin/python3
import json, os, socket, sys, time
root = os.environ["APP_GROUP_CONTAINERS_DIR"]
with open(os.path.join(root, "launched-with"), "w") as f:
    f.write(" ".join(sys.argv[1:]))
time.sleep(float(os.environ.get("FAKE_HOST_DELAY", "1")))
path = os.path.join(root, ")" + std::string(vessamoor::kAppGroupIdentifier) +
                                   R"(", "backend.sock")
os.makedirs(os.path.dirname(path), exist_ok=True)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
if os.environ.get("FAKE_HOST_UID"):
    os.setuid(int(os.environ["FAKE_HOST_UID"]))
server.listen(8)
server.settimeout(30)
connection, _ = server.accept()
connection.settimeout(30)
pending = b""
while True:
    data = connection.recv(65536)
    if not data:
        break
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        reply = {"jsonrpc": "2.0", "id": json.loads(line)["id"], "result": {}}
        connection.sendall(json.dumps(reply, separators=(",", ":")).encode() + b"\n")
)";

class HostConnectionTest : public testsupport::TransportTest {
 protected:
  // Lays out <tmp>/Vessamoor.app with the host app script and makes the extension's bundle,
  // inside it, the main bundle.
  // Without a script, the bundle has no executable and the launch fails.
  std::filesystem::path layOutHostApp(std::optional<std::string> script = kHostAppScript) {
    auto app = tmp / "Vessamoor.app";
    testsupport::writeInfoPlist(app, "<key>CFBundleExecutable</key><string>Vessamoor</string>\n");
    if (script) {
      auto exe = app / "Contents" / "MacOS" / "Vessamoor";
      testsupport::writeFile(exe, *script);
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    platform::Bundle::setMainBundlePathForTesting(app / "Contents" / "PlugIns" /
                                                  "VessamoorProvider.appex");
    return app;
  }

  std::string launchedWith() const { return testsupport::readFile(root / "launched-with"); }

  std::string noHostAppLine(const std::string& reason) const {
    return "no host app listening at " + socketPath().string() + ": " + reason;
  }

  // The most connect attempts a launch wait can make: the first, then one per poll interval
  // that begins before the deadline. Load only makes fewer.
  std::size_t mostAttempts() const {
    return 1 + static_cast<std::size_t>((settings.launchDeadline + settings.pollInterval -
                                         std::chrono::milliseconds(1)) /
                                        settings.pollInterval);
  }
};

TEST_F(HostConnectionTest, SocketPathIsInTheAppGroupContainer) {
  EXPECT_EQ(vessamoor::backendSocketPath(), socketPath().string());
  EXPECT_TRUE(std::filesystem::is_directory(container()));
  ScopedEnv noRoot("APP_GROUP_CONTAINERS_DIR", tmp.path().string() + "/file");
  testsupport::writeFile(tmp / "file", "not a folder");
  EXPECT_EQ(vessamoor::backendSocketPath(), std::nullopt);
}

TEST_F(HostConnectionTest, NobodyListeningWithoutLaunch) {
  struct Case {
    std::string name;
    bool staleSocketFile;
    std::string reason;
  };
  const Case cases[] = {
      {"no socket file", false, "No such file or directory"},
      {"a socket file nobody listens on", true, "Connection refused"},
  };
  for (const auto& c : cases) {
    if (c.staleSocketFile) {
      // Bound but not listening: the file is there, connects are refused.
      int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string path = socketPath().string();
      std::copy(path.begin(), path.end(), address.sun_path);
      ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(descriptor);
    }
    logs.clear();
    send(c.name);
    EXPECT_EQ(describe(calls.waitFor(c.name).value()), kHostNotConnected) << c.name;
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{noHostAppLine(c.reason)})) << c.name;
    EXPECT_EQ(logs.entries().at(0).level, LogLevel::info) << c.name;
  }
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(HostConnectionTest, ContainerMissing) {
  settings.launchDeadline = 1s;
  testsupport::writeFile(tmp / "file", "not a folder");
  ScopedEnv noContainer("APP_GROUP_CONTAINERS_DIR", (tmp / "file").string());
  const std::string line =
      "the app group container is not reachable \u2014 check the application-groups entitlement";

  send("once");
  EXPECT_EQ(describe(calls.waitFor("once").value()), kHostNotConnected);
  EXPECT_EQ(logged(LogLevel::error, "the app group"), (std::vector<std::string>{line}));
  EXPECT_EQ(reports->messages(),
            (std::vector<std::string>{"the app group container is not reachable"}));

  // With a launch, every attempt fails the same way until the deadline.
  layOutHostApp(std::nullopt);
  logs.clear();
  send("launching", std::nullopt, /*mayLaunch=*/true);
  EXPECT_EQ(describe(calls.waitFor("launching").value()), kHostNotConnected);
  EXPECT_TRUE(waitForLogged(LogLevel::error, "launching the host app failed: "));
  auto attempts = logged(LogLevel::error, "the app group").size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, mostAttempts());
  EXPECT_EQ(logged(LogLevel::defaultLevel, "launching the host app at ").size(), 1u);
  EXPECT_EQ(
      logged(LogLevel::error, "the host app did not start listening"),
      (std::vector<std::string>{"the host app did not start listening within 1.000000 seconds"}));
}

// The socket path limit is 103 bytes of UTF-8, whatever the platform's own limit.
TEST_F(HostConnectionTest, SocketPathLimitIsMeasuredInUtf8Bytes) {
  // <tmp>/<pad>/<group>/backend.sock
  const std::size_t fixed = tmp.path().string().size() + 1 +
                            std::string_view(vessamoor::kAppGroupIdentifier).size() + 2 +
                            std::string_view("backend.sock").size();
  auto rootOf = [&](std::size_t totalBytes, const std::string& unit) {
    std::string pad;
    while (fixed + pad.size() + unit.size() <= totalBytes) pad += unit;
    while (fixed + pad.size() < totalBytes) pad += "x";
    return tmp / pad;
  };
  struct Case {
    std::string name;
    std::size_t bytes;
    std::string unit;
    bool connects;
  };
  const Case cases[] = {
      {"104 ASCII bytes", 104, "a", false},
      {"104 bytes in fewer characters", 104, "\u00e9", false},
      // Last: the connection it opens stays the transport's.
      {"103 ASCII bytes", 103, "a", true},
  };
  for (const auto& c : cases) {
    auto caseRoot = rootOf(c.bytes, c.unit);
    ScopedEnv env("APP_GROUP_CONTAINERS_DIR", caseRoot.string());
    auto path = testsupport::hostSocketPath(caseRoot);
    ASSERT_EQ(path.string().size(), c.bytes) << c.name;
    std::filesystem::create_directories(path.parent_path());
    std::optional<FakeHostApp> host;
    host.emplace(path);
    send(c.name);
    if (c.connects) {
      auto connection = host->accept();
      ASSERT_TRUE(connection) << c.name;
      ASSERT_TRUE(connection->readLine()) << c.name;
      connection->writeLine(markedReply(c.name, c.name));
      EXPECT_EQ(describe(calls.waitFor(c.name).value()), markedResult(c.name)) << c.name;
    } else {
      EXPECT_EQ(describe(calls.waitFor(c.name).value()), kHostNotConnected) << c.name;
      EXPECT_FALSE(host->accept(50ms)) << c.name;
    }
  }
  const std::string refused = "the socket path is 104 bytes, which does not fit in sun_path";
  EXPECT_EQ(logged(LogLevel::error, "the socket path"),
            (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(reports->messages(), (std::vector<std::string>{refused, refused}));
}

TEST_F(HostConnectionTest, LaunchesTheHostAppAndConnectsOnceItListens) {
  auto app = layOutHostApp();
  settings.launchDeadline = 60s;  // far beyond the host app's start, even on a loaded machine
  settings.pollInterval = 100ms;
  auto start = std::chrono::steady_clock::now();
  send("A", 30.0, /*mayLaunch=*/true);
  auto reply = calls.waitFor("A", 90s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(describe(*reply), kEmptyResult);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // the host app's delay
  EXPECT_EQ(launchedWith(), "vessamoor://file-provider-launch");

  auto messages = logs.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), noHostAppLine("No such file or directory"));
  EXPECT_EQ(messages.at(1), "launching the host app at " + app.string() + " for getItem");
  EXPECT_EQ(logs.entries().at(1).level, LogLevel::defaultLevel);
  EXPECT_EQ(messages.back(), "connected to the host app at " + socketPath().string());
  for (std::size_t i = 2; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].rfind("no host app listening at ", 0), 0u) << messages[i];
  }
  EXPECT_TRUE(reports->messages().empty());

  // Connected now: the next call neither launches nor waits.
  logs.clear();
  send("B", 30.0, /*mayLaunch=*/true);
  EXPECT_EQ(describe(calls.waitFor("B").value()), kEmptyResult);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(HostConnectionTest, HostAppThatNeverListensEndsAtTheDeadline) {
  layOutHostApp(std::nullopt);  // the launch itself fails
  settings.launchDeadline = 1s;
  settings.pollInterval = 100ms;
  auto start = std::chrono::steady_clock::now();
  send("A", std::nullopt, /*mayLaunch=*/true);
  auto reply = calls.waitFor("A", 60s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(describe(*reply), kHostNotConnected);
  EXPECT_GE(elapsed, 1s);

  // At most one attempt per poll interval after the first, all at info level.
  auto attempts = logged(LogLevel::info, "no host app listening at ").size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, mostAttempts());
  EXPECT_TRUE(waitForLogged(LogLevel::error, "launching the host app failed: "));
  EXPECT_EQ(logged(LogLevel::error, "launching the host app failed: ").size(), 1u);
  EXPECT_EQ(
      logged(LogLevel::error, "the host app did not start listening"),
      (std::vector<std::string>{"the host app did not start listening within 1.000000 seconds"}));
  EXPECT_EQ(reports->messages(),
            (std::vector<std::string>{"launching the host app failed: NSCocoaErrorDomain 4",
                                      "the host app did not start listening within 1.0 seconds"}));
}

// The launch wait runs on the monotonic clock: a wall clock set a day ahead while it waits
// neither ends it early nor changes its texts.
TEST_F(HostConnectionTest, LaunchWaitIgnoresWallClockSteps) {
  layOutHostApp(std::nullopt);
  settings.launchDeadline = 1s;
  settings.pollInterval = 50ms;
  auto start = std::chrono::steady_clock::now();
  send("A", std::nullopt, /*mayLaunch=*/true);
  // The second attempt comes after the launch, and so after the deadline was taken.
  ASSERT_TRUE(logs.waitForMessages(LogLevel::info, "no host app listening at ", 2, 60s));
  testsupport::ScopedWallClockShift shift(24h);
  auto reply = calls.waitFor("A", 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(describe(*reply), kHostNotConnected);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(
      logged(LogLevel::error, "the host app did not start listening"),
      (std::vector<std::string>{"the host app did not start listening within 1.000000 seconds"}));
}

// A listener whose backlog is full (it never accepts) does not hold the connection queue: the
// connect gives up after the call's I/O limit, and the call fails as if nobody listened.
TEST_F(HostConnectionTest, ListenerThatNeverAcceptsDoesNotHoldTheQueue) {
  settings.ioTimeoutWithoutReplyTimeout = 300ms;
  std::filesystem::create_directories(container());
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath().string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the backlog with connections of our own, which nobody accepts.
  std::vector<platform::UniqueFd> queued;
  for (;;) {
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(client));
    ASSERT_LT(queued.size(), 100u);
  }

  struct Case {
    std::string name;
    std::optional<double> replyTimeout;
  };
  const Case cases[] = {{"with a reply time-out", 0.3}, {"without one", std::nullopt}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    send(c.name, c.replyTimeout);
    EXPECT_EQ(describe(calls.waitFor(c.name, 60s).value()), kHostNotConnected) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
  }
  EXPECT_EQ(logged(LogLevel::info, "no host app listening at "),
            std::vector<std::string>(2, noHostAppLine("Resource temporarily unavailable")));
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(HostConnectionTest, ListenerOfAnotherUserIsNotTheHostApp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a listener as another user";
  layOutHostApp();
  ScopedEnv delay("FAKE_HOST_DELAY", "0");
  ScopedEnv uid("FAKE_HOST_UID", "65534");
  settings.launchDeadline = 1s;
  settings.pollInterval = 100ms;
  send("A", std::nullopt, /*mayLaunch=*/true);
  EXPECT_EQ(describe(calls.waitFor("A", 60s).value()), kHostNotConnected);
  auto refused = logged(LogLevel::error, "the process listening at ");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front(), "the process listening at " + socketPath().string() +
                                 " runs as user 65534, not as user 0");
  EXPECT_TRUE(logged(LogLevel::info, "connected to the host app").empty());
}

// A whole number of seconds reads as the production deadline does: "20.000000" in the log line,
// "20.0" in the report.
TEST_F(HostConnectionTest, WholeSecondDeadlineTexts) {
  layOutHostApp(std::nullopt);
  settings.launchDeadline = 0s;
  send("A", std::nullopt, /*mayLaunch=*/true);
  EXPECT_EQ(describe(calls.waitFor("A").value()), kHostNotConnected);
  EXPECT_TRUE(waitForLogged(LogLevel::error, "launching the host app failed: "));
  EXPECT_EQ(
      logged(LogLevel::error, "the host app did not start listening"),
      (std::vector<std::string>{"the host app did not start listening within 0.000000 seconds"}));
  EXPECT_THAT(reports->messages(),
              testing::Contains("the host app did not start listening within 0.0 seconds"));
}

TEST(HostConnectionConstants, ProductionSettings) {
  vessamoor::BackendTransport::Settings settings;
  EXPECT_EQ(settings.launchDeadline, 20s);
  EXPECT_EQ(settings.pollInterval, 500ms);
  EXPECT_EQ(settings.ioTimeoutWithoutReplyTimeout, 30s);
  EXPECT_EQ(settings.maximumReplyLineBytes, std::size_t{400} << 20);
}

}  // namespace
