#pragma once

// The content fetch's test bench, on top of the extension fixture (a real client and socket to a
// fake host app, reports posted to a local endpoint): a download server on 127.0.0.1 whose
// answers a test can hold or cut, TMPDIR in a folder of the test, and a probe of every fetch's
// completion. The tear-down fails a test for a fetch that completed other than once or on a
// thread that no outcome belongs to, and for anything left in the temporary folder but the files
// handed over.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "platform/urlsession/UrlSession.h"
#include "tests/VessamoorProvider/fakes/ExtensionFixture.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/HttpServer.h"
#include "tests/support/JsonString.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace vessamoor::fetchtest {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::Event;
using testsupport::HttpServer;
using testsupport::jsonString;
using testsupport::RequestLine;
using testsupport::waitUntil;

constexpr std::int64_t kCannotSynchronize = -2005;
constexpr std::int64_t kServerUnreachable = -1004;
constexpr std::int64_t kNoSuchItem = -1005;
constexpr std::int64_t kUserCancelled = 3072;

// Where a completion ran.
enum class Where { callingThread, connectionQueue, sessionThread, elsewhere };

inline const char* describe(Where where) {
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
      } else if (platform::SerialQueue::currentLabel() == testsupport::kConnectionQueueLabel) {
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

inline constexpr const char* kFileBody = "the contents of Report.pdf";

// The result of "fetchContents": an item named Report.pdf at the top level, version "v7".
inline std::string contentsResult(const std::string& identifier, const std::string& downloadUrl) {
  return R"({"item":{"identifier":)" + jsonString(identifier) +
         R"(,"parentIdentifier":"root","filename":"Report.pdf","isFolder":false,"size":26,)"
         R"("contentVersion":"v7","permissions":{"canAddChildren":false,"canRename":true,)"
         R"("canMove":true,"canDelete":true,"canWriteContents":true}},"downloadUrl":)" +
         jsonString(downloadUrl) + "}";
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
inline int closedPort() {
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

using testsupport::readFile;

class ContentFetchTest : public testsupport::ExtensionTest {
 protected:
  ContentFetchTest() { fs::create_directories(downloads); }

  void TearDown() override {
    // A fetch that a failed test left waiting is ended, so that nothing outlives the test.
    for (auto& started : started_) {
      if (!probe->wait(started.index, 60s)) {
        ADD_FAILURE() << "fetch " << started.index << " never completed";
        started.progress.cancel();
      }
    }
    ExtensionTest::TearDown();  // the client goes, failing whatever still waits for the host app
    drainSharedSession();
    for (const auto& fault : probe->faults()) ADD_FAILURE() << fault;
    const auto handedOver = probe->handedOver();
    std::error_code noFolder;
    for (const auto& entry : fs::directory_iterator(downloads, noFolder)) {
      if (!handedOver.contains(entry.path())) ADD_FAILURE() << "left behind: " << entry.path();
    }
    // No report may still be on its way (reading the environment) when the next test changes it.
    (void)reports();
    platform::Bundle::setMainBundlePathForTesting({});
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
  // lines it received. The host app serves the whole test this way: a test either lets it answer
  // or drives `connection()` itself.
  void hostAnswers(std::function<std::string(const RequestLine&)> reply) {
    std::lock_guard lock(hostMutex_);
    hostReply_ = std::move(reply);
    if (answering_) return;
    answering_ = true;
    host().answerWith([this](const std::string& line) {
      const auto request = testsupport::parseRequest(line);
      std::lock_guard serving(hostMutex_);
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

  std::vector<std::string> errorLines() const { return logged(LogLevel::error); }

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

  fs::path downloads = tmp / "downloads";
  testsupport::ScopedEnv tmpdir{"TMPDIR", downloads.string()};
  std::shared_ptr<FetchProbe> probe = std::make_shared<FetchProbe>();
  DownloadServer server;

 private:
  mutable std::mutex hostMutex_;
  bool answering_ = false;
  std::function<std::string(const RequestLine&)> hostReply_;
  std::vector<RequestLine> hostRequests_;
  std::vector<Started> started_;
};

}  // namespace vessamoor::fetchtest
