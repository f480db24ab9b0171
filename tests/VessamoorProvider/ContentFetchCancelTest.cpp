// Cancelling a content fetch: before the host app's answer and during the body.

#include <gtest/gtest.h>

#include "tests/VessamoorProvider/fakes/ContentFetchFixture.h"

namespace vessamoor {
namespace {

using namespace fetchtest;

// Cancelled while the host app has not answered: its error still wins, then an unusable URL;
// a usable answer downloads nothing and ends as cancelled by the user.
TEST_F(ContentFetchTest, CancelledBeforeTheReply) {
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
      {"fault",
       [](const std::string& id, const std::string&) {
         return testsupport::faultReply(id, -32001);
       },
       platform::kFileProviderErrorDomain, kNoSuchItem, false},
      {"unusable URL",
       [](const std::string& id, const std::string& replyIdentifier) {
         return testsupport::resultReply(id, contentsResult(replyIdentifier, "no url"));
       },
       platform::kFileProviderErrorDomain, kCannotSynchronize, true},
  };
  std::vector<std::string> expectedReports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string replyIdentifier = "reply of " + c.name;
    logs.clear();
    auto started = fetch("asked-5");
    const auto request = nextRequest();
    ASSERT_TRUE(request);
    started.progress.cancel();
    EXPECT_FALSE(probe->completed(started.index));
    ASSERT_TRUE(connection().writeLine(c.reply(request->id, replyIdentifier)));
    const auto fetched = outcome(started);
    expectError(fetched, c.domain, c.code);
    EXPECT_EQ(fetched.where, Where::connectionQueue) << describe(fetched.where);
    EXPECT_EQ(started.progress.completedUnitCount(), 0);
    const std::string unusable = "the download URL for " + replyIdentifier + " is not a URL";
    EXPECT_EQ(errorLines(),
              c.logsUnusable ? std::vector<std::string>{unusable} : std::vector<std::string>{});
    if (c.logsUnusable) expectedReports.push_back(unusable);
    EXPECT_EQ(reports(), expectedReports);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Cancelled in the body: the task stops, the server sees the connection close, the line is
// logged and nothing is reported.
TEST_F(ContentFetchTest, CancelledDuringTheBody) {
  const std::string replyIdentifier = "reply-6";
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
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace vessamoor
