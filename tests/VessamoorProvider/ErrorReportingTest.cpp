#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/bundle/Bundle.h"
#include "platform/errortracking/ErrorTrackingClient.h"
#include "tests/support/HttpServer.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace tracking = platform::errortracking;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kNoConfigLine =
    "the Info.plist names no environment or version, so nothing is reported";

std::string dsnFor(const testsupport::HttpServer& server) {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) +
         "/42";
}

void useInfoPlist(const TempDir& dir, const std::string& name, const std::string& dictBody) {
  testsupport::writeInfoPlist(dir / name, dictBody);
  platform::Bundle::setMainBundlePathForTesting(dir / name);
}

// Each test starts with a client that never ran, and with a report clock of its own, set far
// past every text that an earlier test (or an earlier repetition) sent: no test depends on what
// ran before it.
class ErrorReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    tracking::resetForTesting();
    static std::atomic<std::int64_t> epochs{0};
    epoch_ = std::chrono::seconds(1'800'000'000 + 10'000'000 * ++epochs);
    at(0);
    setReportClockForTesting([] { return Clock::time_point(now_.load()); });
  }
  void TearDown() override {
    setReportClockForTesting(nullptr);
    tracking::resetForTesting();
    platform::Bundle::setMainBundlePathForTesting({});
  }

  // Sets the report clock to `seconds` after this test's epoch.
  void at(double seconds) {
    now_ = epoch_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  static std::atomic<Clock::duration> now_;
  Clock::duration epoch_{};
};
std::atomic<Clock::duration> ErrorReporting::now_{};

TEST_F(ErrorReporting, InfoPlistDecidesWhetherReportingStarts) {
  testsupport::HttpServer server;
  ScopedEnv dsn("SENTRY_DSN", dsnFor(server));
  TempDir dir;
  testsupport::ScopedLogCapture log;
  ASSERT_FALSE(tracking::isEnabled());

  struct Case {
    std::string name, dict;
    bool logsLine;
  };
  const Case offCases[] = {
      {"development",
       "<key>ErrorReportingEnvironment</key><string>development</string>"
       "<key>CFBundleShortVersionString</key><string>1.4.2</string>",
       false},
      {"no-version", "<key>ErrorReportingEnvironment</key><string>production</string>", true},
      {"numeric-version",
       "<key>ErrorReportingEnvironment</key><string>production</string>"
       "<key>CFBundleShortVersionString</key><real>1.4</real>",
       true},
      {"numeric-environment",
       "<key>ErrorReportingEnvironment</key><integer>1</integer>"
       "<key>CFBundleShortVersionString</key><string>1.4.2</string>",
       true},
      {"no-environment", "<key>CFBundleShortVersionString</key><string>1.4.2</string>", true},
  };
  for (const auto& c : offCases) {
    useInfoPlist(dir, c.name, c.dict);
    log.clear();
    startErrorReporting();
    startErrorReporting();  // every call repeats the reads and the line
    EXPECT_FALSE(tracking::isEnabled()) << c.name;
    const auto expected = c.logsLine ? std::vector<std::string>{kNoConfigLine, kNoConfigLine}
                                     : std::vector<std::string>{};
    EXPECT_EQ(log.messages(platform::LogLevel::error), expected) << c.name;
    EXPECT_EQ(log.messages().size(), expected.size()) << c.name;
  }

  // With reporting off, a report reaches nobody.
  reportError("reported while off");
  EXPECT_FALSE(server.waitForRequests(1, 300ms));

  // The same word with a capital letter is an ordinary environment.
  useInfoPlist(dir, "capital",
               "<key>ErrorReportingEnvironment</key><string>Development</string>"
               "<key>CFBundleShortVersionString</key><string>1.4.2</string>");
  log.clear();
  startErrorReporting();
  EXPECT_TRUE(tracking::isEnabled());
  EXPECT_TRUE(log.messages().empty());

  reportError("transport fault NSPOSIXErrorDomain 32");
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  const auto body = server.requests()[0].body;
  for (const char* part : {R"("level":"error")", R"("environment":"Development")",
                           R"("release":"io.vessamoor.desktop@1.4.2")",
                           R"("formatted":"transport fault NSPOSIXErrorDomain 32")"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }

  // Once on, later starts return at once: no reads, no line, whatever the Info.plist says.
  useInfoPlist(dir, "empty", "");
  log.clear();
  startErrorReporting();
  EXPECT_TRUE(log.messages().empty());
}

// Reporting on, with a clock the test moves; a text counts as sent when the client queued it.
class RepeatWindow : public ErrorReporting {
 protected:
  void SetUp() override {
    ErrorReporting::SetUp();
    tracking::start([this](tracking::Options& o) { o.dsn = dsnFor(server_); });
  }
  void TearDown() override {
    tracking::flush(10s);
    ErrorReporting::TearDown();
  }

  // Reports `text` and answers whether it was sent.
  bool report(const std::string& text) {
    const auto before = tracking::statistics().queued;
    reportError(text);
    return tracking::statistics().queued == before + 1;
  }

  testsupport::HttpServer server_;
};

TEST_F(RepeatWindow, WindowRunsFromTheLastSentText) {
  struct Step {
    double at;
    bool sent;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"0-300-650", {{0, true}, {300, false}, {650, true}}},
      {"exactly-600", {{0, true}, {600, true}}},
      {"599.9", {{0, true}, {599.9, false}, {600, true}}},
      {"repeats-do-not-extend",
       {{0, true}, {599, false}, {601, true}, {1000, false}, {1201, true}}},
      // Sent a minute before the clock goes back an hour: quiet until the recorded time + 600 s.
      {"clock-set-back", {{0, true}, {60 - 3600, false}, {-1, false}, {599, false}, {600, true}}},
  };
  for (const auto& c : cases) {
    const std::string text = "window case " + c.name;
    for (const auto& step : c.steps) {
      at(step.at);
      EXPECT_EQ(report(text), step.sent) << c.name << " at " << step.at;
    }
  }
}

TEST_F(RepeatWindow, TextsDifferingInAnyCharacterHaveTheirOwnWindows) {
  at(5000);
  EXPECT_TRUE(report("item a failed with NSPOSIXErrorDomain 2"));
  EXPECT_TRUE(report("item b failed with NSPOSIXErrorDomain 2"));
  EXPECT_TRUE(report("item a failed with NSPOSIXErrorDomain 3"));
  EXPECT_FALSE(report("item a failed with NSPOSIXErrorDomain 2"));
}

TEST_F(RepeatWindow, SameTextFromManyThreadsAtOnceIsSentOnce) {
  at(9000);
  constexpr int kThreads = 8;
  const auto before = tracking::statistics().queued;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      reportError("raced text");
      reportError(std::string("own text ") +
                  std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
  }
  for (auto& t : threads) t.join();
  // One for the shared text, one for each thread's own.
  EXPECT_EQ(tracking::statistics().queued - before, static_cast<std::uint64_t>(1 + kThreads));
}

TEST(ErrorCode, DomainSpaceCode) {
  EXPECT_EQ(errorCode(platform::Error("NSCocoaErrorDomain", 4)), "NSCocoaErrorDomain 4");
  EXPECT_EQ(errorCode(platform::Error("NSFileProviderErrorDomain", -1005, "text kept out")),
            "NSFileProviderErrorDomain -1005");
  EXPECT_EQ(errorCode(platform::Error("D", INT64_MIN)), "D -9223372036854775808");
}

}  // namespace
}  // namespace vessamoor
