// Answers in a content coding: the session asks for the codings it can decode, as the platform's
// default session does, and what lands in the task's file is the decoded body, never the coded
// bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/urlsession/UrlSession.h"
#include "tests/support/HttpServer.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

using platform::UrlErrorCode;
using testsupport::HttpServer;

std::string decodedBody() {
  std::string body;
  for (int i = 0; i < 2048; ++i) body += "a line that repeats in a compressed answer\n";
  return body;
}

// `decodedBody` deflated by zlib at level 9 (RFC 1951): the long run of one byte is the
// repetition.
std::string deflated() {
  return std::string(
             "\xed\xca\xc1\x09\x80\x30\x10\x00\xb0\xbf\x53\xdc\x6a\x87\x1e\x28\x68\x95"
             "\xb6\xe0\xfa\xae\xe0\x00\xc9\x3b\x19\xe7\xd1\x2a\xe6\x9e\x33\x7a\x3d\x95"
             "\x73\xc4\xd1\x22\x63\xbd\xaf\xa7\xd7\x18\xb5\x45\xb6\xf1\x56\x5f\x52",
             53) +
         std::string(255, '\x55') + "\xfd\x5f\x3f";
}

// The gzip form (RFC 1952): a header, the deflated body, its CRC-32 and length.
std::string gzipped() {
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10) + deflated() +
         std::string("\x48\x85\xea\xed\x00\x58\x01\x00", 8);
}

// The "deflate" coding's form, zlib (RFC 1950): a header, the deflated body, its Adler-32.
std::string zlibWrapped() {
  return "\x78\xda" + deflated() + "\xe5\x4c\xaf\x45";
}

class UrlSessionContentCoding : public testsupport::UrlSessionFixture {};

TEST_F(UrlSessionContentCoding, AsksForCodingsAndWritesTheDecodedBody) {
  const struct {
    std::string coding;
    std::string coded;
  } cases[] = {{"gzip", gzipped()}, {"deflate", zlibWrapped()}, {"identity", decodedBody()}};
  HttpServer server([&](const HttpServer::Request& request) {
    for (const auto& c : cases) {
      if (request.target == "/" + c.coding) {
        return HttpServer::Response{200, c.coded, {{"Content-Encoding", c.coding}}};
      }
    }
    return HttpServer::Response{404, "", {}};
  });
  const std::string body = decodedBody();
  const auto bodySize = static_cast<std::int64_t>(body.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    const auto completed = download(server.baseUrl() + "/" + c.coding);
    ASSERT_TRUE(completed);
    ASSERT_FALSE(completed->error) << completed->error->localizedDescription();
    EXPECT_TRUE(completed->contents == body) << completed->contents.size() << " bytes";
    ASSERT_TRUE(completed->response);
    EXPECT_EQ(completed->response->statusCode, 200);
    // The announced length is the coded body's, which is not what the file holds.
    EXPECT_EQ(completed->response->expectedContentLength, c.coding == "identity" ? bodySize : -1);
    EXPECT_EQ(completed->totalUnits, bodySize);
    EXPECT_EQ(completed->completedUnits, bodySize);
  }
  for (const auto& request : server.requests()) {
    const auto accepted = request.headers.find("accept-encoding");
    ASSERT_NE(accepted, request.headers.end()) << request.target;
    EXPECT_NE(accepted->second.find("gzip"), std::string::npos) << accepted->second;
    EXPECT_NE(accepted->second.find("deflate"), std::string::npos) << accepted->second;
  }
}

// The progress counts the decoded bytes as they are written; the announced length counts the
// coded ones, so it is no total for them: the total stays unknown until the body is whole.
TEST_F(UrlSessionContentCoding, ProgressHasNoTotalWhileACodedBodyArrives) {
  const std::string coded = gzipped();
  constexpr std::size_t kTrailer = 8;  // all of the body decodes before its check sum comes
  testsupport::Event rest;
  HttpServer server([&](const HttpServer::Request&, HttpServer::Exchange& exchange) {
    exchange.sendHead(200, {{"Content-Encoding", "gzip"}}, coded.size());
    exchange.send(std::string_view(coded).substr(0, coded.size() - kTrailer));
    if (exchange.wait(rest)) exchange.send(std::string_view(coded).substr(coded.size() - kTrailer));
  });
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/x", &index);
  const platform::Progress progress = task.progress();
  task.resume();
  ASSERT_TRUE(testsupport::waitUntil([&] { return progress.completedUnitCount() > 0; }));
  EXPECT_EQ(progress.totalUnitCount(), 0);
  EXPECT_FALSE(progress.isFinished());
  rest.set();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  EXPECT_TRUE(completed->contents == decodedBody());
  EXPECT_TRUE(progress.isFinished());
}

// A coded body that does not decode, or a coding the session cannot decode, fails the task: its
// bytes are not the contents. Nothing of it is left.
TEST_F(UrlSessionContentCoding, ABodyThatDoesNotDecodeFails) {
  std::string broken = gzipped();
  broken.replace(20, 8, "garbage!");
  const struct {
    std::string coding;
    std::string coded;
  } cases[] = {{"gzip", broken}, {"compress", "\x1f\x9d\x90 some bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    HttpServer server([&](const HttpServer::Request&) {
      return HttpServer::Response{200, c.coded, {{"Content-Encoding", c.coding}}};
    });
    const auto completed = download(server.baseUrl() + "/x");
    ASSERT_TRUE(completed);
    expectUrlError(*completed, UrlErrorCode::cannotDecodeContentData);
    ASSERT_TRUE(completed->response);
    EXPECT_EQ(completed->response->statusCode, 200);
  }
}

}  // namespace
