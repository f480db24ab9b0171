// The content fetch's main paths: the downloaded file and its item, the request to the host app,
// the status decision, the progress, and two fetches side by side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "macos/VessamoorProvider/internal/ContentFetch.h"
#include "tests/VessamoorProvider/fakes/ContentFetchFixture.h"

namespace vessamoor {
namespace {

using namespace fetchtest;
using ::testing::Contains;

TEST_F(ContentFetchTest, DownloadLandsInTheTemporaryFolderWithTheRepliesItem) {
  // The host app may answer with another identifier than the one asked for; the item is its.
  const std::string replyIdentifier = "reply-1";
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
  EXPECT_TRUE(reports().empty());
}

// The identifier goes to the host app exactly as the system gave it, the root included, and
// the entry line names who asked.
TEST_F(ContentFetchTest, AsksTheHostAppForTheIdentifierAsGiven) {
  hostAnswersContents("reply-1", server.url("/file"));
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
  // The host app downloads from the status that the identifier names: "<status>-item".
  hostAnswers([this](const RequestLine& request) {
    const std::string asked = request.params.at("identifier");
    const std::string identifier = asked.substr(1, asked.size() - 2);
    const std::string status = identifier.substr(0, identifier.find('-'));
    return testsupport::resultReply(request.id,
                                    contentsResult(identifier, server.url("/status/" + status)));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string identifier = std::to_string(c.status) + "-item";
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
      EXPECT_TRUE(reports().empty());
    } else {
      expectFileProviderError(fetched, kCannotSynchronize);
      EXPECT_EQ(fetched.where, Where::sessionThread) << describe(fetched.where);
      EXPECT_EQ(errorLines(), std::vector<std::string>{refused});
      EXPECT_EQ(reports().back(), refused);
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

// The fetch progress stays at 0 of 100 while the host app is asked, then follows the body.
TEST_F(ContentFetchTest, ProgressFollowsTheBodyOnly) {
  const std::string replyIdentifier = "reply-7";
  const auto started = fetch("asked-7");
  EXPECT_EQ(started.progress.totalUnitCount(), 100);
  const auto request = nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(started.progress.completedUnitCount(), 0);
  ASSERT_TRUE(connection().writeLine(testsupport::resultReply(
      request->id, contentsResult(replyIdentifier, server.url("/gated")))));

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
  const std::string replyIdentifier = "reply-8";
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

}  // namespace
}  // namespace vessamoor
