#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "platform/errortracking/ErrorTrackingClient.h"
#include "platform/urlsession/Url.h"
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
      // Where libcurl read otherwise: one slash leaves no host (libcurl took "k@host" for one),
      // and an IPv6 host stays as written (libcurl wrote "[::1]").
      {"https:/k@host/42", "", ""},
      {"https://k@[0:0::1]:9/7", "https://[0:0::1]:9/api/7/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto endpoint = tracking::endpointForDsn(c.dsn);
    EXPECT_EQ(endpoint.url, c.url) << c.dsn;
    EXPECT_EQ(endpoint.publicKey, c.key) << c.dsn;
  }
}

// libcurl's own reading of a DSN's parts, made into an endpoint the way the client once made it:
// the reference that the client's reading (with the URL parse) is held to.
tracking::Endpoint libcurlEndpoint(const std::string& dsn) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (curl_url_set(url.get(), CURLUPART_URL, dsn.c_str(), 0) != CURLUE_OK) return {};
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return std::string();
    std::string text(value);
    curl_free(value);
    return text;
  };
  const std::string scheme = part(CURLUPART_SCHEME), key = part(CURLUPART_USER),
                    host = part(CURLUPART_HOST), port = part(CURLUPART_PORT);
  std::string path = part(CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string project = slash == std::string::npos ? "" : path.substr(slash + 1);
  if ((scheme != "http" && scheme != "https") || key.empty() || host.empty() || project.empty()) {
    return {};
  }
  return {scheme + "://" + host + (port.empty() ? "" : ":" + port) + path.substr(0, slash) +
              "/api/" + project + "/envelope/",
          key};
}

bool libcurlTakes(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  return curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// Wherever the URL parse takes a DSN, the client reads it as libcurl does: the same endpoint and
// key, or none where libcurl could not use the host or port. Every endpoint made is one that
// libcurl takes.
TEST(ErrorTrackingClient, EndpointFromDsnAsLibcurlReadsIt) {
  const std::string dsns[] = {
      "https://k@host/42",
      "HTTPS://k@Host.Example/42",
      "http://k@127.0.0.1:9000/7",
      "https://k@host:0/42",
      "https://k@host:00080/42",
      "https://k@host:0000000000000000080/42",
      "https://k@host:65535/42",
      "https://k@host:65536/42",
      "https://k@host:99999999999999999999/42",
      "https://k@host:/42",
      "https://k@[::1]:9000/42",
      "https://k@[::ffff:1.2.3.4]/42",
      "https://k@[v7.fe80::1-x]/42",
      "https://k@ho$t/42",
      "https://k@ho!t/42",
      "https://k@ho%41t/42",
      "https://k@ho%24t/42",
      "https://k@ho%C3%A9t/42",
      "https://k@host_1~x/42",
      "https://k@/42",
      "https://@host/42",
      "https://:secret@host/42",
      "https://k:@host/42",
      "https://k:s%40c@host/42",
      "https://k%20x@host/42",
      "https://host/42",
      "https://k@host",
      "https://k@host/",
      "https://k@host?x=1",
      "https://k@host/42?x=1#f",
      "https://k@host/42//",
      "https://k@host//42",
      "https://k@host/a/./42/",
      "https://k@host/a/b/../../42/./",
      "https://k@host/a/../42",
      "https://k@host/../42",
      "https://k@host/42/..",
      "https://k@host/42/.",
      "https://k@host/.../42",
      "https://k@host/a/.hidden/..x/42",
      "https://k@host/%2e%2e/42",
      "https://k@host/%7Ep/42",
      "ftp://k@host/42",
      "mailto:k@host",
  };
  for (const auto& dsn : dsns) {
    SCOPED_TRACE(dsn);
    ASSERT_TRUE(platform::Url::parse(dsn).has_value());
    const auto endpoint = tracking::endpointForDsn(dsn);
    const auto reference = libcurlEndpoint(dsn);
    EXPECT_EQ(endpoint.url, reference.url);
    EXPECT_EQ(endpoint.publicKey, reference.publicKey);
    if (!endpoint.url.empty()) {
      EXPECT_TRUE(libcurlTakes(endpoint.url)) << endpoint.url;
    }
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
