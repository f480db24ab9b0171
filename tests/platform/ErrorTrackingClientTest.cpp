#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/errortracking/ErrorTrackingClient.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace tracking = platform::errortracking;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(ErrorTrackingClient, EndpointFromDsn) {
  struct Case {
    std::string dsn, url, key;
  };
  const Case cases[] = {
      {std::string("https://") + kKey + "@o1.ingest.example.com/42",
       "https://o1.ingest.example.com/api/42/envelope/", kKey},
      {"http://k@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "k"},
      {"https://k@host/prefix/path/12/", "https://host/prefix/path/api/12/envelope/", "k"},
      {"https://k:secret@host/3", "https://host/api/3/envelope/", "k"},
      {"https://host/42", "", ""},  // no public key
      {"https://k@host/", "", ""},  // no project
      {"ftp://k@host/42", "", ""},  // not HTTP
      {"not a url", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = tracking::endpointForDsn(c.dsn);
    EXPECT_EQ(endpoint.url, c.url) << c.dsn;
    EXPECT_EQ(endpoint.publicKey, c.key) << c.dsn;
  }
}

TEST(ErrorTrackingClient, EnvelopeCarriesOnlyTheEvent) {
  tracking::Options options;
  options.environment = "production";
  options.releaseName = "io.vessamoor.desktop@1.4.2";
  const std::string envelope =
      tracking::makeEnvelope("00112233445566778899aabbccddeeff", "2026-12-16T10:00:00.000Z",
                             tracking::Level::error, "socket path is too long: a/b\nc", options);
  // Header, item header, payload: three lines, each one JSON text.
  ASSERT_EQ(std::count(envelope.begin(), envelope.end(), '\n'), 3);
  const auto first = envelope.find('\n');
  const auto second = envelope.find('\n', first + 1);
  const std::string payload = envelope.substr(second + 1, envelope.size() - second - 2);
  EXPECT_EQ(envelope.substr(first + 1, second - first - 1),
            "{\"type\":\"event\",\"length\":" + std::to_string(payload.size()) + "}");
  for (const char* part : {R"("level":"error")", R"("environment":"production")",
                           R"("release":"io.vessamoor.desktop@1.4.2")",
                           R"("message":{"formatted":"socket path is too long: a\/b\nc"})",
                           R"("event_id":"00112233445566778899aabbccddeeff")"}) {
    EXPECT_NE(payload.find(part), std::string::npos) << part << " in " << payload;
  }
  for (const char* never : {"user", "breadcrumbs", "request", "ip_address"}) {
    EXPECT_EQ(payload.find(never), std::string::npos) << never;
  }

  // An empty environment is an environment as read; an unset one is left out.
  options.environment = "";
  options.releaseName.reset();
  const std::string bare = tracking::makeEnvelope("00", "t", tracking::Level::error, "m", options);
  EXPECT_NE(bare.find(R"("environment":"")"), std::string::npos);
  EXPECT_EQ(bare.find("release"), std::string::npos);
}

// The client is one per process: this test owns its whole life, from before the start to a
// delivery and a full queue, and leaves it as it found it (never started).
TEST(ErrorTrackingClient, DeliversFromOneWorkerAndDropsPastTheBound) {
  tracking::resetForTesting();
  std::promise<void> releaseServer;
  std::shared_future<void> released = releaseServer.get_future().share();
  std::atomic<bool> holdRequests{false};
  testsupport::HttpServer server([&](const testsupport::HttpServer::Request&) {
    if (holdRequests) released.wait();
    return testsupport::HttpServer::Response{200, "{}", {}};
  });

  // Before the start, a capture is accepted and has no effect.
  EXPECT_FALSE(tracking::isEnabled());
  EXPECT_EQ(tracking::captureMessage("early", [](tracking::Scope&) {}), "");

  tracking::start([&](tracking::Options& o) {
    o.dsn = std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
    o.environment = "test";
    o.maxQueuedEvents = 4;
  });
  EXPECT_TRUE(tracking::isEnabled());

  const auto id = tracking::captureMessage(
      "first fault", [](tracking::Scope& s) { s.setLevel(tracking::Level::error); });
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(tracking::flush(10s));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_NE(request.headers.at("x-sentry-auth").find(std::string("sentry_key=") + kKey),
            std::string::npos);
  EXPECT_NE(request.body.find(R"("formatted":"first fault")"), std::string::npos);
  EXPECT_NE(request.body.find(id), std::string::npos);

  // A second start changes nothing.
  tracking::start([](tracking::Options& o) { o.dsn = "http://k@127.0.0.1:1/1"; });

  // With the service stalled, captures still return at once; past the bound they are dropped.
  holdRequests = true;
  int accepted = 0;
  for (int i = 0; i < 50; ++i) {
    if (!tracking::captureMessage("burst " + std::to_string(i), [](tracking::Scope&) {}).empty()) {
      ++accepted;
    }
  }
  EXPECT_LE(accepted, 5);  // four queued, and perhaps one already taken by the worker
  auto stats = tracking::statistics();
  EXPECT_EQ(stats.dropped, static_cast<std::uint64_t>(50 - accepted));
  releaseServer.set_value();
  ASSERT_TRUE(tracking::flush(10s));
  stats = tracking::statistics();
  EXPECT_EQ(stats.delivered, static_cast<std::uint64_t>(1 + accepted));
  EXPECT_EQ(stats.failed, 0u);
  tracking::resetForTesting();
  EXPECT_FALSE(tracking::isEnabled());
  EXPECT_EQ(tracking::statistics().queued, 0u);
}

}  // namespace
