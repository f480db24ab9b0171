// The content fetch end to end: the extension object over the real client and a real socket to a
// fake host app, downloads through the shared URL session from an HTTP server on 127.0.0.1, and
// reports posted to a real error-tracking endpoint. Every fetch must complete exactly once, on
// the thread its outcome belongs to, and leave nothing in the temporary folder but the files it
// handed over (the fixture's tear-down).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/ContentFetch.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/errortracking/ErrorTrackingClient.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "platform/urlsession/UrlSession.h"
#include "platform/uuid/Uuid.h"
#include "tests/VessamoorProvider/fakes/TransportProbe.h"
#include "tests/platform/UrlSessionProbe.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
namespace tracking = platform::errortracking;
using namespace std::chrono_literals;
using platform::LogLevel;
using ::testing::Contains;
using testsupport::Event;
using testsupport::FakeHostApp;
using testsupport::HttpServer;
using testsupport::waitUntil;

constexpr const char* kAppGroup = "T4KQ8W2NXE.group.io.vessamoor.desktop";
constexpr const char* kConnectionQueue = "io.vessamoor.desktop.backend-connection";
constexpr std::int64_t kCannotSynchronize = -2005;
constexpr std::int64_t kServerUnreachable = -1004;
constexpr std::int64_t kNoSuchItem = -1005;
constexpr std::int64_t kUserCancelled = 3072;

// An identifier no earlier run of this process used, so that the report window (one text per
// 600 s) never hides a report of a repeated test.
std::string freshIdentifier(const std::string& stem) {
  return stem + "-" + platform::newUuidString();
}

// `text` as a JSON string.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The error-tracking endpoint of the whole process: the client starts only once per process, so
// its endpoint stays until the process exits (and then joins its threads).
class ReportServer {
 public:
  static ReportServer& instance() {
    static ReportServer server;
    return server;
  }

  // Whether an event whose text is exactly `text` arrives within the wait.
  bool waitFor(const std::string& text) {
    const std::string needle = R"("formatted":)" + jsonString(text) + "}";
    return waitUntil([&] { return count(needle) > 0; }, 30s);
  }
  // The number of events so far, after every queued one was delivered, that contain `fragment`.
  std::size_t mentioning(const std::string& fragment) {
    EXPECT_TRUE(tracking::flush(30s));
    return count(fragment);
  }

 private:
  ReportServer() {
    tracking::start([this](tracking::Options& options) {
      options.dsn =
          "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server_.port()) +
          "/42";
    });
  }
  std::size_t count(const std::string& fragment) const {
    std::size_t found = 0;
    for (const auto& request : server_.requests()) {
      if (request.body.find(fragment) != std::string::npos) ++found;
    }
    return found;
  }

  HttpServer server_;
};

// Where a completion ran.
enum class Where { callingThread, connectionQueue, sessionThread, elsewhere };

const char* describe(Where where) {
  switch (where) {
    case Where::callingThread:
      return "the calling thread";
    case Where::connectionQueue:
      return "the connection queue";
    case Where::sessionThread:
      return "the URL session's completion thread";
    case Where::elsewhere:
      break;
  }
  return "another thread";
}

// What one fetch's completion handler received, and where it ran.
struct Fetched {
  std::optional<fs::path> url;
  std::shared_ptr<const fp::Item> item;
  std::optional<platform::Error> error;
  Where where = Where::elsewhere;
};

// Hands out completion handlers and records each one's runs. Shared with the handlers, so that
// a fetch a failed test left running cannot outlive it.
class FetchProbe : public std::enable_shared_from_this<FetchProbe> {
 public:
  fp::FetchContentsCompletion handler(std::size_t index, std::thread::id caller) {
    return [this, self = shared_from_this(), index, caller](std::optional<fs::path> url,
                                                            std::shared_ptr<const fp::Item> item,
                                                            std::optional<platform::Error> error) {
      Fetched fetched{std::move(url), std::move(item), std::move(error), Where::elsewhere};
      if (platform::UrlSession::shared().isCompletionThread()) {
        fetched.where = Where::sessionThread;
      } else if (platform::SerialQueue::currentLabel() == kConnectionQueue) {
        fetched.where = Where::connectionQueue;
      } else if (std::this_thread::get_id() == caller) {
        fetched.where = Where::callingThread;
      }
      std::lock_guard lock(mutex_);
      Slot& slot = slots_.at(index);
      if (++slot.runs == 1) slot.fetched = std::move(fetched);
      changed_.notify_all();
    };
  }
  std::size_t add() {
    std::lock_guard lock(mutex_);
    slots_.emplace_back();
    return slots_.size() - 1;
  }
  std::optional<Fetched> wait(std::size_t index, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return slots_.at(index).runs > 0; })) {
      return std::nullopt;
    }
    return slots_[index].fetched;
  }
  bool completed(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return slots_.at(index).runs > 0;
  }
  // Every file handed over so far.
  std::set<fs::path> handedOver() const {
    std::lock_guard lock(mutex_);
    std::set<fs::path> files;
    for (const auto& slot : slots_) {
      if (slot.fetched.url) files.insert(*slot.fetched.url);
    }
    return files;
  }
  // A fault for every completion that ran other than once, or on a thread that no outcome of a
  // fetch belongs to.
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].runs != 1) {
        found.push_back("fetch " + std::to_string(i) + " completed " +
                        std::to_string(slots_[i].runs) + " times");
      } else if (slots_[i].fetched.where == Where::elsewhere) {
        found.push_back("fetch " + std::to_string(i) + " completed on another thread");
      }
    }
    return found;
  }

 private:
  struct Slot {
    int runs = 0;
    Fetched fetched;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
};

// A request line as the host app receives it.
struct RequestLine {
  std::string id, method;
  std::map<std::string, std::string> params;  // name -> compact JSON value
};

RequestLine parseRequest(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(line);
  RequestLine r;
  r.id = std::string(std::string_view(doc["id"]));
  r.method = std::string(std::string_view(doc["method"]));
  for (auto field : simdjson::dom::object(doc["params"])) {
    r.params[std::string(field.key)] = simdjson::minify(field.value);
  }
  return r;
}

constexpr const char* kFileBody = "the contents of Report.pdf";

// The result of "fetchContents": an item named Report.pdf at the top level, version "v7".
std::string contentsResult(const std::string& identifier, const std::string& downloadUrl) {
  return R"({"item":{"identifier":)" + jsonString(identifier) +
         R"(,"parentIdentifier":"root","filename":"Report.pdf","isFolder":false,"size":26,)"
         R"("contentVersion":"v7","permissions":{"canAddChildren":false,"canRename":true,)"
         R"("canMove":true,"canDelete":true,"canWriteContents":true}},"downloadUrl":)" +
         jsonString(downloadUrl) + "}";
}

std::string faultReply(const std::string& id, int code) {
  return R"({"jsonrpc":"2.0","id":)" + jsonString(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":"from the host app"}})";
}

// The download server of a test, by path:
// - /file: kFileBody;
// - /status/<n>: status n, with an empty body for 204 and 304, else "status <n>";
// - /gated: announces kGatedBytes, sends half of them, waits for `releaseGated`, sends the rest;
// - /stall: announces 1 MiB, sends 64 KiB and waits for the client to close (`clientClosed`).
class DownloadServer {
 public:
  static constexpr std::size_t kGatedBytes = 256 * 1024;

  DownloadServer()
      : server_([this](const HttpServer::Request& request, HttpServer::Exchange& exchange) {
          serve(request, exchange);
        }) {}

  std::string url(const std::string& path) const { return server_.baseUrl() + path; }
  std::vector<HttpServer::Request> requests() const { return server_.requests(); }
  bool waitForRequests(std::size_t count) const { return server_.waitForRequests(count, 60s); }

  Event releaseGated;
  Event clientClosed;

 private:
  void serve(const HttpServer::Request& request, HttpServer::Exchange& exchange) {
    const std::string& target = request.target;
    if (target == "/file") {
      const std::string body = kFileBody;
      if (exchange.sendHead(200, {}, body.size())) exchange.send(body);
    } else if (target.rfind("/status/", 0) == 0) {
      const int status = std::stoi(target.substr(8));
      const std::string body =
          status == 204 || status == 304 ? "" : "status " + std::to_string(status);
      if (exchange.sendHead(status, {}, body.size()) && !body.empty()) exchange.send(body);
    } else if (target == "/gated") {
      const std::string body = testsupport::patternedBody(kGatedBytes);
      if (exchange.sendHead(200, {}, body.size()) &&
          exchange.send(std::string_view(body).substr(0, kGatedBytes / 2)) &&
          exchange.wait(releaseGated)) {
        exchange.send(std::string_view(body).substr(kGatedBytes / 2));
      }
    } else if (target == "/stall") {
      if (exchange.sendHead(200, {}, 1024 * 1024)) {
        exchange.send(testsupport::patternedBody(64 * 1024));
      }
      if (exchange.waitForClientClose()) clientClosed.set();
    } else {
      exchange.sendHead(404, {}, 0);
    }
  }

  HttpServer server_;
};

// A port on 127.0.0.1 that nobody listens on: bound once, then let go.
int closedPort() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(descriptor);
  return ntohs(address.sin_port);
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ContentFetchTest : public ::testing::Test {
 protected:
  ContentFetchTest() {
    ReportServer::instance();  // reporting runs before the first extension object is made
    fs::create_directories(root / kAppGroup);
    fs::create_directories(downloads);
    settings.launchDeadlineSeconds = 0.5;
    settings.pollIntervalSeconds = 0.05;
    auto sink = transportReports;
    settings.report = [sink](std::string_view message) { sink->add(message); };
  }

  void TearDown() override {
    // A fetch that a failed test left waiting is ended, so that nothing outlives the test.
    for (auto& started : started_) {
      if (!probe->wait(started.index, 60s)) {
        ADD_FAILURE() << "fetch " << started.index << " never completed";
        started.progress.cancel();
      }
    }
    extension_.reset();
    client_.reset();  // fails whatever still waits for the host app
    drainSharedSession();
    for (const auto& fault : probe->faults()) ADD_FAILURE() << fault;
    const auto handedOver = probe->handedOver();
    if (fs::exists(downloads)) {
      for (const auto& entry : fs::directory_iterator(downloads)) {
        if (!handedOver.contains(entry.path())) ADD_FAILURE() << "left behind: " << entry.path();
      }
    }
    // No delivery may still be reading the environment when the next test changes it.
    EXPECT_TRUE(tracking::flush(30s));
    platform::Bundle::setMainBundlePathForTesting({});
  }

  FileProviderExtension& extension() {
    if (!extension_) {
      client_ = std::make_unique<BackendClient>(settings);
      extension_ = std::make_unique<FileProviderExtension>(
          fp::Domain{"io.vessamoor.desktop.library", "Vessamoor"}, *client_);
    }
    return *extension_;
  }

  struct Started {
    std::size_t index;
    platform::Progress progress;
  };
  // Calls fetchContents as the system would.
  Started fetch(const std::string& identifier, fp::Request request = {}) {
    const std::size_t index = probe->add();
    auto progress = extension().fetchContents(identifier, std::nullopt, request,
                                              probe->handler(index, std::this_thread::get_id()));
    started_.push_back({index, progress});
    return started_.back();
  }
  // The outcome of a fetch; fails the test when it does not come.
  Fetched outcome(const Started& started) {
    auto fetched = probe->wait(started.index);
    if (!fetched) {
      ADD_FAILURE() << "fetch " << started.index << " did not complete";
      return {};
    }
    return *fetched;
  }

  // From now on the host app answers every request line with `reply(request)`, and keeps the
  // lines it received. One host app serves the whole test: a new one would drop the connection
  // under a call in flight.
  void hostAnswers(std::function<std::string(const RequestLine&)> reply) {
    {
      std::lock_guard lock(hostMutex_);
      hostReply_ = std::move(reply);
    }
    if (host_) return;
    host_ = std::make_unique<FakeHostApp>(socketPath());
    host_->answerWith([this](const std::string& line) {
      const auto request = parseRequest(line);
      std::lock_guard lock(hostMutex_);
      hostRequests_.push_back(request);
      return std::vector<std::string>{hostReply_(request)};
    });
  }
  // A host app that answers every fetch with the item `replyIdentifier` and `downloadUrl`.
  void hostAnswersContents(const std::string& replyIdentifier, const std::string& downloadUrl) {
    hostAnswers([=](const RequestLine& request) {
      return testsupport::resultReply(request.id, contentsResult(replyIdentifier, downloadUrl));
    });
  }
  // A host app that the test drives itself.
  FakeHostApp& drivenHost() {
    assert(!host_);
    host_ = std::make_unique<FakeHostApp>(socketPath());
    return *host_;
  }
  std::vector<RequestLine> hostRequests() const {
    std::lock_guard lock(hostMutex_);
    return hostRequests_;
  }

  // Waits until every completion that the shared session has queued so far has returned, and the
  // session has removed the files that those completions did not keep: a task cancelled before
  // it starts queues its completion behind them.
  static void drainSharedSession() {
    auto drained = std::make_shared<Event>();
    auto task = platform::UrlSession::shared().downloadTask(
        *platform::Url::parse("http://127.0.0.1:9/never"),
        [drained](auto&&...) { drained->set(); });
    task.cancel();
    EXPECT_TRUE(drained->waitFor(60s)) << "the URL session's completions did not drain";
  }

  fs::path socketPath() const { return root / kAppGroup / "backend.sock"; }

  std::vector<std::string> errorLines() const { return logs.messages(LogLevel::error); }

  static void expectError(const Fetched& fetched, const std::string& domain, std::int64_t code) {
    ASSERT_TRUE(fetched.error.has_value());
    EXPECT_EQ(fetched.error->domain(), domain);
    EXPECT_EQ(fetched.error->code(), code) << fetched.error->localizedDescription();
    EXPECT_TRUE(fetched.error->userInfo().empty());
    EXPECT_FALSE(fetched.url);
    EXPECT_EQ(fetched.item, nullptr);
  }
  static void expectFileProviderError(const Fetched& fetched, std::int64_t code) {
    expectError(fetched, platform::kFileProviderErrorDomain, code);
  }
  // A file in the temporary folder named by a fresh upper-case UUID, with the reply's item.
  void expectHandedOver(const Fetched& fetched, const std::string& replyIdentifier) {
    EXPECT_FALSE(fetched.error) << fetched.error->localizedDescription();
    ASSERT_TRUE(fetched.url);
    EXPECT_EQ(fetched.url->parent_path(), downloads);
    EXPECT_TRUE(std::regex_match(
        fetched.url->filename().string(),
        std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << *fetched.url;
    ASSERT_NE(fetched.item, nullptr);
    EXPECT_EQ(fetched.item->itemIdentifier(), replyIdentifier);
    EXPECT_EQ(fetched.item->filename(), "Report.pdf");
    EXPECT_EQ(fetched.item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    ASSERT_TRUE(fetched.item->itemVersion());
    EXPECT_EQ(fetched.item->itemVersion()->contentVersion, fp::bytesOf("v7"));
    EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  }

  testsupport::TempDir tmp;
  fs::path root = tmp / "containers";
  fs::path downloads = tmp / "downloads";
  testsupport::ScopedEnv containersDir{"APP_GROUP_CONTAINERS_DIR", root.string()};
  testsupport::ScopedEnv tmpdir{"TMPDIR", downloads.string()};
  platform::ScopedLogCapture logs;
  std::shared_ptr<testsupport::ReportSink> transportReports =
      std::make_shared<testsupport::ReportSink>();
  BackendTransport::Settings settings;
  std::shared_ptr<FetchProbe> probe = std::make_shared<FetchProbe>();
  DownloadServer server;

 private:
  mutable std::mutex hostMutex_;
  std::function<std::string(const RequestLine&)> hostReply_;
  std::vector<RequestLine> hostRequests_;
  std::unique_ptr<FakeHostApp> host_;  // after what its thread uses, so it stops first
  std::unique_ptr<BackendClient> client_;
  std::unique_ptr<FileProviderExtension> extension_;
  std::vector<Started> started_;
};

TEST_F(ContentFetchTest, DownloadLandsInTheTemporaryFolderWithTheRepliesItem) {
  // The host app may answer with another identifier than the one asked for; the item is its.
  const std::string replyIdentifier = freshIdentifier("reply");
  hostAnswersContents(replyIdentifier, server.url("/file"));
  const auto started = fetch("asked-1");
  const auto fetched = outcome(started);
  expectHandedOver(fetched, replyIdentifier);
  EXPECT_EQ(readFile(*fetched.url), kFileBody);

  EXPECT_EQ(started.progress.totalUnitCount(), 100);
  EXPECT_EQ(started.progress.completedUnitCount(), 100);
  EXPECT_TRUE(started.progress.isFinished());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/file");

  EXPECT_TRUE(errorLines().empty());
  EXPECT_THAT(logs.messages(LogLevel::info), Contains("fetchContents asked-1 for an app"));
  EXPECT_EQ(ReportServer::instance().mentioning(replyIdentifier), 0u);
}

// The identifier goes to the host app exactly as the system gave it, the root included, and
// the entry line names who asked.
TEST_F(ContentFetchTest, AsksTheHostAppForTheIdentifierAsGiven) {
  hostAnswersContents(freshIdentifier("reply"), server.url("/file"));
  const struct {
    std::string identifier;
    fp::Request request;
    std::string requester;
  } cases[] = {
      {"doc 1", {false, false}, "an app"},
      {fp::kRootContainerItemIdentifier, {false, true}, "Finder"},
      {"root", {true, true}, "macOS"},
  };
  for (const auto& c : cases) {
    logs.clear();
    outcome(fetch(c.identifier, c.request));
    EXPECT_THAT(logs.messages(LogLevel::info),
                Contains("fetchContents " + c.identifier + " for " + c.requester));
  }
  const auto requests = hostRequests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "fetchContents");
    EXPECT_EQ(
        requests[i].params,
        (std::map<std::string, std::string>{{"identifier", jsonString(cases[i].identifier)}}));
  }
}

// Only 200 to 299 is the contents; every other status that HTTP can carry as a final answer is
// refused without looking at the body.
TEST_F(ContentFetchTest, StatusDecidesWhetherTheBodyIsTheContents) {
  const struct {
    int status;
    bool accepted;
  } cases[] = {{200, true},  {204, true},  {299, true}, {300, false},
               {304, false}, {404, false}, {500, false}};
  // The host app names the status to download from in the item's identifier: "<status>-...".
  hostAnswers([this](const RequestLine& request) {
    const std::string asked = request.params.at("identifier");
    const std::string identifier = asked.substr(1, asked.size() - 2);
    const std::string status = identifier.substr(0, identifier.find('-'));
    return testsupport::resultReply(request.id,
                                    contentsResult(identifier, server.url("/status/" + status)));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string identifier = freshIdentifier(std::to_string(c.status));
    logs.clear();
    const auto fetched = outcome(fetch(identifier));
    const std::string refused = "downloading " + identifier + " was refused by the storage";
    if (c.accepted) {
      expectHandedOver(fetched, identifier);
      if (fetched.url) {
        EXPECT_EQ(readFile(*fetched.url),
                  c.status == 204 ? "" : "status " + std::to_string(c.status));
      }
      EXPECT_TRUE(errorLines().empty());
      EXPECT_EQ(ReportServer::instance().mentioning(identifier), 0u);
    } else {
      expectFileProviderError(fetched, kCannotSynchronize);
      EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
      EXPECT_EQ(errorLines(), std::vector<std::string>{refused});
      EXPECT_TRUE(ReportServer::instance().waitFor(refused));
    }
  }
}

// HTTP/1.1 cannot carry 199 as a final answer (1xx are interim), so both edges of the range,
// and what no server can send, are checked on the decision itself.
TEST(ContentFetchDecision, OnlyHttpStatusesFrom200To299AreAccepted) {
  const auto http = [](int status) {
    return std::optional<platform::UrlResponse>(
        platform::UrlResponse{.url = "http://h/x", .isHttp = true, .statusCode = status});
  };
  for (int status : {200, 201, 204, 250, 299}) {
    EXPECT_TRUE(isAcceptedDownloadResponse(http(status))) << status;
  }
  for (int status : {0, 100, 199, 300, 304, 399, 404, 500, -1, -200, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(isAcceptedDownloadResponse(http(status))) << status;
  }
  EXPECT_FALSE(isAcceptedDownloadResponse(std::nullopt));
  // An answer that is not HTTP (a file) has no status; even one claiming 200 is refused.
  EXPECT_FALSE(isAcceptedDownloadResponse(platform::UrlResponse{.url = "file:///x"}));
  EXPECT_FALSE(isAcceptedDownloadResponse(
      platform::UrlResponse{.url = "file:///x", .isHttp = false, .statusCode = 200}));
}

TEST_F(ContentFetchTest, AnUnusableDownloadUrlIsRefusedBeforeAnythingLoads) {
  for (const std::string url : {"", "not a url", "http://[::1/x", "http://h/%zz"}) {
    SCOPED_TRACE(url);
    const std::string replyIdentifier = freshIdentifier("unusable");
    hostAnswersContents(replyIdentifier, url);
    logs.clear();
    const auto started = fetch("asked-2");
    const auto fetched = outcome(started);
    expectFileProviderError(fetched, kCannotSynchronize);
    EXPECT_EQ(fetched.where, Where::connectionQueue) << describe(fetched.where);
    const std::string unusable = "the download URL for " + replyIdentifier + " is not a URL";
    EXPECT_EQ(errorLines(), std::vector<std::string>{unusable});
    EXPECT_TRUE(ReportServer::instance().waitFor(unusable));
    EXPECT_EQ(started.progress.completedUnitCount(), 0);
  }
  EXPECT_TRUE(server.requests().empty());
}

// The host app's failures pass through the error mapping; the fetch itself logs and reports
// nothing about them.
TEST_F(ContentFetchTest, TheHostAppsErrorIsMapped) {
  const std::string asked = freshIdentifier("asked");
  hostAnswers([](const RequestLine& request) {
    if (request.params.at("identifier").find("missing") != std::string::npos) {
      return faultReply(request.id, -32001);
    }
    return R"({"jsonrpc":"2.0","id":)" + jsonString(request.id) + "}";
  });
  const auto missing = outcome(fetch(asked + "-missing"));
  expectFileProviderError(missing, kNoSuchItem);
  EXPECT_EQ(missing.where, Where::connectionQueue) << describe(missing.where);
  EXPECT_TRUE(errorLines().empty());

  const auto empty = outcome(fetch(asked + "-empty"));
  expectFileProviderError(empty, kCannotSynchronize);
  EXPECT_EQ(empty.where, Where::connectionQueue) << describe(empty.where);
  EXPECT_EQ(errorLines(), std::vector<std::string>{
                              "the backend returned an unusable response: fetchContents answered "
                              "with neither a result nor an error"});
  EXPECT_EQ(ReportServer::instance().mentioning(asked), 0u);
  EXPECT_TRUE(server.requests().empty());
}

// A request the client cannot encode is the one case answered before the call returns.
TEST_F(ContentFetchTest, ARequestThatCannotBeEncodedCompletesOnTheCallingThread) {
  const auto started = fetch("\xff\xfe not UTF-8");
  ASSERT_TRUE(probe->completed(started.index));
  const auto fetched = outcome(started);
  expectFileProviderError(fetched, kCannotSynchronize);
  EXPECT_EQ(fetched.where, Where::callingThread) << describe(fetched.where);
  EXPECT_EQ(started.progress.totalUnitCount(), 100);
}

TEST_F(ContentFetchTest, NobodyListeningOnTheDownloadPort) {
  const std::string replyIdentifier = freshIdentifier("closed");
  hostAnswersContents(replyIdentifier, "http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
  const auto fetched = outcome(fetch("asked-3"));
  expectFileProviderError(fetched, kServerUnreachable);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  const auto lines = errorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "downloading " + replyIdentifier + " failed: " +
          platform::urlError(platform::UrlErrorCode::cannotConnectToHost).localizedDescription());
  EXPECT_EQ(ReportServer::instance().mentioning(replyIdentifier), 0u);
}

// A file URL loads, but its answer is not HTTP: refused, and the file itself is left alone.
TEST_F(ContentFetchTest, AFileUrlIsRefused) {
  const fs::path source = tmp / "source" / "Report.pdf";
  testsupport::writeFile(source, kFileBody);
  const std::string replyIdentifier = freshIdentifier("file");
  hostAnswersContents(replyIdentifier, "file://" + source.string());
  const auto fetched = outcome(fetch("asked-4"));
  expectFileProviderError(fetched, kCannotSynchronize);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  const std::string refused = "downloading " + replyIdentifier + " was refused by the storage";
  EXPECT_EQ(errorLines(), std::vector<std::string>{refused});
  EXPECT_TRUE(ReportServer::instance().waitFor(refused));
  EXPECT_EQ(readFile(source), kFileBody);
}

// Cancelled while the host app has not answered: its error still wins, then an unusable URL;
// a usable answer downloads nothing and ends as cancelled by the user.
TEST_F(ContentFetchTest, CancelledBeforeTheReply) {
  auto& host = drivenHost();
  const struct {
    std::string name;
    std::function<std::string(const std::string& id, const std::string& replyIdentifier)> reply;
    std::string domain;
    std::int64_t code;
    bool logsUnusable;
  } cases[] = {
      {"usable reply",
       [&](const std::string& id, const std::string& replyIdentifier) {
         return testsupport::resultReply(id, contentsResult(replyIdentifier, server.url("/file")));
       },
       platform::kCocoaErrorDomain, kUserCancelled, false},
      {"fault", [](const std::string& id, const std::string&) { return faultReply(id, -32001); },
       platform::kFileProviderErrorDomain, kNoSuchItem, false},
      {"unusable URL",
       [](const std::string& id, const std::string& replyIdentifier) {
         return testsupport::resultReply(id, contentsResult(replyIdentifier, "no url"));
       },
       platform::kFileProviderErrorDomain, kCannotSynchronize, true},
  };
  std::unique_ptr<testsupport::FakeHostConnection> connection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string replyIdentifier = freshIdentifier("cancelled");
    logs.clear();
    auto started = fetch("asked-5");
    if (!connection) {
      // The first call connects; the later ones use the same connection.
      auto accepted = host.accept(30s);
      ASSERT_TRUE(accepted);
      connection = std::make_unique<testsupport::FakeHostConnection>(std::move(*accepted));
    }
    const auto line = connection->readLine(30s);
    ASSERT_TRUE(line);
    started.progress.cancel();
    EXPECT_FALSE(probe->completed(started.index));
    ASSERT_TRUE(connection->writeLine(c.reply(parseRequest(*line).id, replyIdentifier)));
    const auto fetched = outcome(started);
    expectError(fetched, c.domain, c.code);
    EXPECT_EQ(fetched.where, Where::connectionQueue) << describe(fetched.where);
    EXPECT_EQ(started.progress.completedUnitCount(), 0);
    const std::string unusable = "the download URL for " + replyIdentifier + " is not a URL";
    EXPECT_EQ(errorLines(),
              c.logsUnusable ? std::vector<std::string>{unusable} : std::vector<std::string>{});
    if (c.logsUnusable) {
      EXPECT_TRUE(ReportServer::instance().waitFor(unusable));
    } else {
      EXPECT_EQ(ReportServer::instance().mentioning(replyIdentifier), 0u);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// Cancelled in the body: the task stops, the server sees the connection close, the line is
// logged and nothing is reported.
TEST_F(ContentFetchTest, CancelledDuringTheBody) {
  const std::string replyIdentifier = freshIdentifier("stalled");
  hostAnswersContents(replyIdentifier, server.url("/stall"));
  const auto started = fetch("asked-6");
  ASSERT_TRUE(waitUntil([&] { return started.progress.completedUnitCount() > 0; }));
  EXPECT_FALSE(probe->completed(started.index));
  auto progress = started.progress;
  progress.cancel();
  const auto fetched = outcome(started);
  expectError(fetched, platform::kCocoaErrorDomain, kUserCancelled);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  EXPECT_TRUE(server.clientClosed.waitFor(60s));
  EXPECT_EQ(errorLines(),
            std::vector<std::string>{
                "downloading " + replyIdentifier + " failed: " +
                platform::urlError(platform::UrlErrorCode::cancelled).localizedDescription()});
  EXPECT_EQ(ReportServer::instance().mentioning(replyIdentifier), 0u);
}

// The fetch progress stays at 0 of 100 while the host app is asked, then follows the body.
TEST_F(ContentFetchTest, ProgressFollowsTheBodyOnly) {
  auto& host = drivenHost();
  const std::string replyIdentifier = freshIdentifier("progress");
  const auto started = fetch("asked-7");
  EXPECT_EQ(started.progress.totalUnitCount(), 100);
  auto connection = host.accept(30s);
  ASSERT_TRUE(connection);
  const auto line = connection->readLine(30s);
  ASSERT_TRUE(line);
  // The client's own request is done once its answer is handled; the fetch is not.
  EXPECT_EQ(started.progress.completedUnitCount(), 0);
  ASSERT_TRUE(connection->writeLine(testsupport::resultReply(
      parseRequest(*line).id, contentsResult(replyIdentifier, server.url("/gated")))));

  // Half the body is there; the rest waits for the test.
  ASSERT_TRUE(waitUntil([&] { return started.progress.completedUnitCount() >= 50; }));
  EXPECT_EQ(started.progress.completedUnitCount(), 50);
  EXPECT_FALSE(started.progress.isFinished());
  EXPECT_FALSE(probe->completed(started.index));
  server.releaseGated.set();
  const auto fetched = outcome(started);
  expectHandedOver(fetched, replyIdentifier);
  EXPECT_EQ(started.progress.completedUnitCount(), 100);
  EXPECT_TRUE(started.progress.isFinished());
  if (fetched.url) {
    EXPECT_EQ(readFile(*fetched.url), testsupport::patternedBody(DownloadServer::kGatedBytes));
  }
}

// Two fetches of one item give two files. The second completes while the first still waits in
// its body: a download never holds the connection queue.
TEST_F(ContentFetchTest, TwoFetchesOfOneItemLeaveTwoFiles) {
  const std::string replyIdentifier = freshIdentifier("twice");
  auto answered = std::make_shared<std::atomic<int>>(0);
  hostAnswers([this, answered, replyIdentifier](const RequestLine& request) {
    const std::string path = (*answered)++ == 0 ? "/gated" : "/file";
    return testsupport::resultReply(request.id, contentsResult(replyIdentifier, server.url(path)));
  });
  const auto first = fetch("same");
  ASSERT_TRUE(waitUntil([&] { return first.progress.completedUnitCount() > 0; }));
  const auto second = outcome(fetch("same"));
  expectHandedOver(second, replyIdentifier);
  EXPECT_FALSE(probe->completed(first.index));
  server.releaseGated.set();
  const auto firstFetched = outcome(first);
  expectHandedOver(firstFetched, replyIdentifier);
  ASSERT_TRUE(firstFetched.url && second.url);
  EXPECT_NE(*firstFetched.url, *second.url);
  EXPECT_EQ(readFile(*second.url), kFileBody);
  EXPECT_EQ(readFile(*firstFetched.url), testsupport::patternedBody(DownloadServer::kGatedBytes));
}

// Changes the working directory for its lifetime.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const fs::path& directory) { fs::current_path(directory); }
  ~ScopedWorkingDirectory() { fs::current_path(previous_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path previous_ = fs::current_path();
};

// The move fails when the temporary folder is no longer where the download put its file: here
// it is named relative to the working directory, which changes while the body arrives. The file
// system's own error reaches the system unchanged.
TEST_F(ContentFetchTest, AFailedMoveHandsOverTheFileSystemsError) {
  const fs::path elsewhere = tmp / "elsewhere";  // holds no folder "downloads"
  fs::create_directories(elsewhere);
  ScopedWorkingDirectory workingDirectory(tmp.path());
  testsupport::ScopedEnv relative("TMPDIR", "downloads");
  const std::string replyIdentifier = freshIdentifier("unkept");
  hostAnswersContents(replyIdentifier, server.url("/gated"));
  const auto started = fetch("asked-8");
  ASSERT_TRUE(waitUntil([&] { return started.progress.completedUnitCount() > 0; }));
  fs::current_path(elsewhere);
  server.releaseGated.set();
  const auto fetched = outcome(started);
  expectError(fetched, platform::kPosixErrorDomain, ENOENT);
  EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
  EXPECT_EQ(errorLines(), std::vector<std::string>{"keeping the downloaded contents failed: " +
                                                   std::string(std::strerror(ENOENT))});
  EXPECT_TRUE(ReportServer::instance().waitFor("keeping the downloaded contents of " +
                                               replyIdentifier + " failed: NSPOSIXErrorDomain 2"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A fetch the system makes on its own never starts the host app: with nobody listening it fails
// at once. The same fetch for Finder starts it.
TEST_F(ContentFetchTest, ASystemRequestNeverLaunchesTheHostApp) {
  const fs::path app = tmp / "Vessamoor.app";
  testsupport::writeInfoPlist(app, "<key>CFBundleExecutable</key><string>Vessamoor</string>\n");
  const fs::path executable = app / "Contents" / "MacOS" / "Vessamoor";
  testsupport::writeFile(executable,
                         "#!/bin/sh\necho \"$@\" > \"$APP_GROUP_CONTAINERS_DIR/launched-with\"\n");
  fs::permissions(executable, fs::perms::owner_all);
  platform::Bundle::setMainBundlePathForTesting(app / "Contents" / "PlugIns" /
                                                "VessamoorProvider.appex");
  const fs::path launchedWith = root / "launched-with";
  const std::string launchLine = "launching the host app at " + app.string() + " for fetchContents";

  const auto bySystem = outcome(fetch("asked-9", {.isSystemRequest = true}));
  expectFileProviderError(bySystem, kServerUnreachable);
  EXPECT_EQ(bySystem.where, Where::connectionQueue) << describe(bySystem.where);
  EXPECT_TRUE(logs.messages(LogLevel::defaultLevel).empty());
  EXPECT_FALSE(fs::exists(launchedWith));

  const auto byFinder = outcome(fetch("asked-9", {.isFileViewerRequest = true}));
  expectFileProviderError(byFinder, kServerUnreachable);
  EXPECT_EQ(logs.messages(LogLevel::defaultLevel), std::vector<std::string>{launchLine});
  EXPECT_TRUE(waitUntil([&] { return fs::exists(launchedWith); }));
}

}  // namespace
}  // namespace vessamoor
