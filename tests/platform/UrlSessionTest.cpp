// Downloads through a real session from a real HTTP server on 127.0.0.1: where the file lands,
// what the completion receives, and every way a load fails before or without a body.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/tmpdir/TemporaryDirectory.h"
#include "platform/urlsession/UrlSession.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UrlErrorCode;
using testsupport::HttpServer;

class UrlSessionDownload : public testsupport::UrlSessionFixture {};

TEST(TemporaryDirectory, IsTmpdirWhenSetAndNotEmpty) {
  {
    testsupport::ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::temporaryDirectory(), fs::path("/tmp"));
  }
  {
    testsupport::ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(platform::temporaryDirectory(), fs::path("/tmp"));
  }
  {
    testsupport::ScopedEnv env("TMPDIR", "/var/tmp/");
    EXPECT_EQ(platform::temporaryDirectory(), fs::path("/var/tmp"));
  }
  {
    testsupport::ScopedEnv env("TMPDIR", "relative/dir");
    EXPECT_EQ(platform::temporaryDirectory(), fs::current_path() / "relative/dir");
  }
}

TEST_F(UrlSessionDownload, WritesTheBodyToAPrivateFileInTheTemporaryDirectory) {
  const std::string body = testsupport::patternedBody(3 * 1024 * 1024 + 17);
  HttpServer server([&](const HttpServer::Request&) {
    return HttpServer::Response{200, body, {}};
  });
  std::size_t index;
  mode_t mode = 0;
  auto task = probe_.task(server.baseUrl() + "/files/a?version=2", &index,
                          [&](const testsupport::DownloadProbe::Completed& completed) {
                            struct stat status {};
                            if (::stat(completed.location->c_str(), &status) == 0) {
                              mode = status.st_mode & 07777;
                            }
                          });
  task.resume();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  ASSERT_TRUE(completed->location);
  EXPECT_EQ(completed->location->parent_path(), tmp_.path());
  EXPECT_TRUE(completed->fileExisted);
  EXPECT_TRUE(completed->contents == body) << "the file differs from the body";
  EXPECT_EQ(mode, 0600u);
  ASSERT_TRUE(completed->response);
  EXPECT_TRUE(completed->response->isHttp);
  EXPECT_EQ(completed->response->statusCode, 200);
  EXPECT_EQ(completed->response->expectedContentLength, static_cast<std::int64_t>(body.size()));
  // The progress is finished before the completion runs.
  EXPECT_EQ(completed->totalUnits, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(completed->completedUnits, static_cast<std::int64_t>(body.size()));

  // A plain GET whose only header of the session's own asks for the codings it decodes.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/files/a?version=2");
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "host" || name == "accept" || name == "accept-encoding")
        << name << ": " << value;
  }
}

// Refusing an answer is the caller's business: every status arrives with its body in a file.
TEST_F(UrlSessionDownload, HandsOnEveryStatusWithItsBody) {
  HttpServer server([](const HttpServer::Request& request) {
    const int status = std::stoi(request.target.substr(1));
    return HttpServer::Response{status, status == 204 ? "" : "body of " + request.target, {}};
  });
  const int statuses[] = {200, 204, 299, 404, 500};
  std::size_t indices[std::size(statuses)];
  std::vector<platform::DownloadTask> tasks;
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    tasks.push_back(probe_.task(server.baseUrl() + "/" + std::to_string(statuses[i]), &indices[i]));
    tasks.back().resume();
  }
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    SCOPED_TRACE(statuses[i]);
    const auto completed = probe_.wait(indices[i]);
    ASSERT_TRUE(completed);
    EXPECT_FALSE(completed->error);
    EXPECT_TRUE(completed->fileExisted);
    ASSERT_TRUE(completed->response);
    EXPECT_TRUE(completed->response->isHttp);
    EXPECT_EQ(completed->response->statusCode, statuses[i]);
    EXPECT_EQ(completed->contents,
              statuses[i] == 204 ? "" : "body of /" + std::to_string(statuses[i]));
    // An empty body still finishes the progress.
    EXPECT_GT(completed->totalUnits, 0);
    EXPECT_EQ(completed->completedUnits, completed->totalUnits);
  }
}

// "/hops/N" redirects to "/hops/N-1" (alternately absolute and relative) until "/hops/0".
HttpServer::Response redirectChain(const HttpServer::Request& request, const std::string& base) {
  const int left = std::stoi(request.target.substr(std::string("/hops/").size()));
  if (left == 0) return {200, "arrived", {}};
  const std::string next = "/hops/" + std::to_string(left - 1);
  return {left % 2 ? 302 : 301, "", {{"Location", left % 2 ? base + next : next}}};
}

TEST_F(UrlSessionDownload, FollowsUpToTwentyRedirects) {
  std::string base;
  HttpServer server([&](const HttpServer::Request& r) { return redirectChain(r, base); });
  base = server.baseUrl();
  std::size_t followed, tooMany;
  auto twenty = probe_.task(base + "/hops/20", &followed);
  twenty.resume();
  const auto completed = probe_.wait(followed);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  EXPECT_EQ(completed->contents, "arrived");
  ASSERT_TRUE(completed->response);
  EXPECT_EQ(completed->response->statusCode, 200);
  EXPECT_EQ(completed->response->url, base + "/hops/0");
  EXPECT_EQ(server.requests().size(), 21u);

  auto twentyOne = probe_.task(base + "/hops/21", &tooMany);
  twentyOne.resume();
  const auto refused = probe_.wait(tooMany);
  ASSERT_TRUE(refused);
  expectUrlError(*refused, UrlErrorCode::httpTooManyRedirects);
  EXPECT_EQ(server.requests().size(), 21u + 21u);  // the 21st redirect is not followed
}

// A redirect may not leave http and https: not to a local file, nor to any other scheme.
TEST_F(UrlSessionDownload, RefusesARedirectToAnotherScheme) {
  testsupport::TempDir elsewhere;
  testsupport::writeFile(elsewhere / "secret", "not for the server");
  const std::string targets[] = {"file://" + (elsewhere / "secret").string(), "ftp://127.0.0.1/x",
                                 "gopher://127.0.0.1/x"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    HttpServer server([&](const HttpServer::Request&) {
      return HttpServer::Response{302, "", {{"Location", target}}};
    });
    const auto completed = download(server.baseUrl() + "/start");
    ASSERT_TRUE(completed);
    expectUrlError(*completed, UrlErrorCode::unsupportedUrl);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// URLs that parse but cannot be loaded fail without a request or a file.
TEST_F(UrlSessionDownload, FailsUrlsItCannotLoad) {
  const struct {
    std::string url;
    UrlErrorCode code;
  } cases[] = {
      {"ftp://127.0.0.1/file", UrlErrorCode::unsupportedUrl},
      {"mailto:someone@example.com", UrlErrorCode::unsupportedUrl},
      {"relative/path", UrlErrorCode::unsupportedUrl},
      {"/absolute/path", UrlErrorCode::unsupportedUrl},
      {"http://", UrlErrorCode::badUrl},
      {"https:///no-host", UrlErrorCode::badUrl},
      {"http://127.0.0.1:99999/", UrlErrorCode::badUrl},
      {"http://nothing.invalid/file", UrlErrorCode::cannotFindHost},
      {"https://Deep.Name.INVALID./file", UrlErrorCode::cannotFindHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto completed = download(c.url);
    ASSERT_TRUE(completed);
    expectUrlError(*completed, c.code);
    EXPECT_FALSE(completed->response);
    const auto* failing =
        completed->error->userInfoValue<std::string>(platform::kErrorFailingUrlStringKey);
    ASSERT_NE(failing, nullptr);
    EXPECT_EQ(*failing, c.url);
  }
}

TEST_F(UrlSessionDownload, FailsToConnectWhenNobodyListens) {
  // A bound socket that does not listen holds the port and refuses every connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto completed =
      download("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  ::close(fd);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, UrlErrorCode::cannotConnectToHost);
  EXPECT_FALSE(completed->response);
}

// A server that answers wrongly: the load fails, nothing is kept.
TEST_F(UrlSessionDownload, FailsOnBrokenAnswers) {
  const struct {
    const char* name;
    std::string bytes;  // sent as the whole answer, then the connection is closed
    UrlErrorCode code;
  } cases[] = {
      {"nothing", "", UrlErrorCode::networkConnectionLost},
      {"not HTTP", "hello\r\n\r\n", UrlErrorCode::cannotParseResponse},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       UrlErrorCode::networkConnectionLost},
      {"bad redirect", "HTTP/1.1 302 Found\r\nLocation: http://[::1/\r\nContent-Length: 0\r\n\r\n",
       UrlErrorCode::badUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpServer::Request&, HttpServer::Exchange& exchange) {
      exchange.send(c.bytes);
    });
    const auto completed = download(server.baseUrl() + "/x");
    ASSERT_TRUE(completed);
    expectUrlError(*completed, c.code);
  }
}

// The file goes away once the completion returns, unless the completion renamed it.
TEST_F(UrlSessionDownload, RemovesTheFileAfterTheCompletionUnlessMoved) {
  HttpServer server([](const HttpServer::Request& r) {
    return HttpServer::Response{200, r.target, {}};
  });
  const fs::path kept = tmp_.path() / "kept";
  keep(kept);
  std::size_t left, moved, later;
  auto leftTask = probe_.task(server.baseUrl() + "/left", &left);
  auto movedTask = probe_.task(server.baseUrl() + "/moved", &moved,
                               [&](const testsupport::DownloadProbe::Completed& completed) {
                                 fs::rename(*completed.location, kept);
                               });
  leftTask.resume();
  movedTask.resume();
  const auto leftDone = probe_.wait(left);
  const auto movedDone = probe_.wait(moved);
  ASSERT_TRUE(leftDone && movedDone);
  EXPECT_TRUE(leftDone->fileExisted);
  EXPECT_TRUE(movedDone->fileExisted);

  // Completions run one after another, each file's removal right after its completion: by the
  // time a later completion runs, the earlier file is gone.
  bool leftGone = false;
  auto laterTask = probe_.task(server.baseUrl() + "/later", &later,
                               [&](const testsupport::DownloadProbe::Completed&) {
                                 leftGone = !fs::exists(*leftDone->location);
                               });
  laterTask.resume();
  ASSERT_TRUE(probe_.wait(later));
  EXPECT_TRUE(leftGone);
  EXPECT_FALSE(fs::exists(*movedDone->location));
  std::ifstream in(kept, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/moved");
}

// Transfers run side by side: each request is held until both have arrived.
TEST_F(UrlSessionDownload, RunsTransfersAtTheSameTime) {
  testsupport::Event bothArrived;
  HttpServer server([&](const HttpServer::Request& request, HttpServer::Exchange& exchange) {
    if (!exchange.wait(bothArrived)) return;
    const std::string body = "answer to " + request.target;
    exchange.sendHead(200, {}, body.size());
    exchange.send(body);
  });
  std::size_t first, second;
  auto a = probe_.task(server.baseUrl() + "/a", &first);
  auto b = probe_.task(server.baseUrl() + "/b", &second);
  a.resume();
  b.resume();
  ASSERT_TRUE(server.waitForRequests(2, 60s)) << "the second request waited for the first";
  bothArrived.set();
  const auto doneA = probe_.wait(first);
  const auto doneB = probe_.wait(second);
  ASSERT_TRUE(doneA && doneB);
  EXPECT_EQ(doneA->contents, "answer to /a");
  EXPECT_EQ(doneB->contents, "answer to /b");
  EXPECT_NE(*doneA->location, *doneB->location);
}

// The progress counts bytes as they are written, against the announced length.
TEST_F(UrlSessionDownload, ProgressFollowsTheBody) {
  const std::string half = testsupport::patternedBody(256 * 1024);
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
    testsupport::Event more;
    HttpServer server([&](const HttpServer::Request&, HttpServer::Exchange& exchange) {
      exchange.sendHead(200, {},
                        announced ? std::optional<std::size_t>(2 * half.size()) : std::nullopt);
      exchange.send(half);
      if (exchange.wait(more)) exchange.send(half);
    });
    std::size_t index;
    auto task = probe_.task(server.baseUrl() + "/x", &index);
    const platform::Progress progress = task.progress();
    EXPECT_EQ(progress.completedUnitCount(), 0);
    task.resume();
    const auto halfway = static_cast<std::int64_t>(half.size());
    ASSERT_TRUE(testsupport::waitUntil([&] { return progress.completedUnitCount() == halfway; }));
    EXPECT_EQ(progress.totalUnitCount(), announced ? 2 * halfway : 0);
    EXPECT_FALSE(progress.isFinished());
    EXPECT_FALSE(probe_.hasCompleted(index));
    more.set();
    const auto completed = probe_.wait(index);
    ASSERT_TRUE(completed);
    EXPECT_FALSE(completed->error);
    EXPECT_EQ(completed->contents.size(), 2 * half.size());
    EXPECT_EQ(completed->totalUnits, 2 * halfway);
    EXPECT_TRUE(progress.isFinished());
  }
}

// A task's progress as a child of another: the parent reaches its total with the download.
TEST_F(UrlSessionDownload, ProgressFinishesAParentThroughItsChild) {
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Response{200, "abc", {}};
  });
  platform::Progress parent(100);
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/x", &index);
  parent.addChild(task.progress(), 100);
  task.resume();
  ASSERT_TRUE(probe_.wait(index));
  EXPECT_EQ(parent.completedUnitCount(), 100);
  EXPECT_TRUE(parent.isFinished());
}

// The shared session is one, and downloads like any other.
TEST_F(UrlSessionDownload, SharedSessionDownloads) {
  EXPECT_EQ(&platform::UrlSession::shared(), &platform::UrlSession::shared());
  EXPECT_EQ(platform::UrlSession::shared().configuration().idleTimeout, 60s);
  EXPECT_EQ(platform::UrlSession::shared().configuration().maximumRedirects, 20);
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Response{200, "shared", {}};
  });
  probe_.watch(platform::UrlSession::shared());
  const auto completed = download(server.baseUrl() + "/x");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->contents, "shared");
  EXPECT_EQ(completed->location->parent_path(), tmp_.path());
  // The shared session outlives the test: the next completion shows the first file gone, and
  // takes its own file away so that nothing is removed after the test's end.
  const fs::path kept = tmp_.path() / "kept";
  keep(kept);
  std::size_t after;
  bool gone = false;
  auto next = probe_.task(server.baseUrl() + "/y", &after,
                          [&](const testsupport::DownloadProbe::Completed& done) {
                            gone = !fs::exists(*completed->location);
                            fs::rename(*done.location, kept);
                          });
  next.resume();
  ASSERT_TRUE(probe_.wait(after));
  EXPECT_TRUE(gone);
}

}  // namespace
