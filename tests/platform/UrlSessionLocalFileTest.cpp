// File URLs through a real session: a regular file loads, from its first byte to its end;
// anything else fails at once, and no file, however it behaves, holds up the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd/UniqueFd.h"
#include "platform/urlsession/UrlSession.h"
#include "platform/urlsession/internal/FileRead.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCreationFailure.h"
#include "tests/support/UrlSessionProbe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UrlErrorCode;
using testsupport::HttpServer;

class UrlSessionLocalFile : public testsupport::UrlSessionFixture {
 protected:
  // The files to load lie in the temporary directory too, as the test's own.
  UrlSessionLocalFile() { keep(source_.path()); }

  static std::string fileUrl(const fs::path& path) { return "file://" + path.string(); }

  testsupport::TempDir source_;
};

// A file URL loads whole, in as many pieces as it takes; its answer is not an HTTP answer.
TEST_F(UrlSessionLocalFile, LoadsARegularFile) {
  const std::string small = testsupport::patternedBody(100000);
  // Several of the pieces that the worker reads at a time, and a piece more.
  const std::string large = testsupport::patternedBody(3 * 1024 * 1024 + 17);
  testsupport::writeFile(source_ / "a file.bin", small);
  testsupport::writeFile(source_ / "large.bin", large);
  testsupport::writeFile(source_ / "empty", "");
  fs::create_directory(source_ / "folder");
  const std::string base = source_.path().string();
  struct Case {
    std::string url;
    std::string body;  // when it loads
    std::optional<UrlErrorCode> code;
  };
  std::vector<Case> cases = {
      {"file://" + base + "/a%20file.bin", small, std::nullopt},
      {"file://localhost" + base + "/a%20file.bin", small, std::nullopt},
      {"file://LocalHost" + base + "/large.bin", large, std::nullopt},
      {"file://" + base + "/empty", "", std::nullopt},
      {"file://" + base + "/missing", "", UrlErrorCode::fileDoesNotExist},
      {"file://" + base + "/folder", "", UrlErrorCode::fileIsDirectory},
      {"file://elsewhere.example" + base + "/a%20file.bin", "", UrlErrorCode::badUrl},
      {"file://" + base + "/a%00file.bin", "", UrlErrorCode::badUrl},
      // A path that is not absolute would be looked up from the working folder.
      {"file:a%20file.bin", "", UrlErrorCode::unsupportedUrl},
      {"file:" + base.substr(1) + "/a%20file.bin", "", UrlErrorCode::unsupportedUrl},
  };
  if (::geteuid() != 0) {  // root reads anything
    testsupport::writeFile(source_ / "closed", "x");
    fs::permissions(source_ / "closed", fs::perms::none);
    cases.push_back({"file://" + base + "/closed", "", UrlErrorCode::noPermissionsToReadFile});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto completed = download(c.url);
    ASSERT_TRUE(completed);
    if (c.code) {
      expectUrlError(*completed, *c.code);
      EXPECT_FALSE(completed->response);
      continue;
    }
    EXPECT_FALSE(completed->error);
    EXPECT_TRUE(completed->contents == c.body);
    EXPECT_EQ(completed->location->parent_path(), tmp_.path());
    ASSERT_TRUE(completed->response);
    EXPECT_FALSE(completed->response->isHttp);
    EXPECT_EQ(completed->response->statusCode, 0);
    EXPECT_EQ(completed->response->expectedContentLength, static_cast<std::int64_t>(c.body.size()));
    // Finished, an empty file too (one unit of one).
    const auto units = std::max<std::int64_t>(static_cast<std::int64_t>(c.body.size()), 1);
    EXPECT_EQ(completed->totalUnits, units);
    EXPECT_EQ(completed->completedUnits, units);
  }
}

// A file's URL made with the percent coding of paths loads that very file, whatever bytes its
// name holds: the session decodes what the system channel encodes.
TEST_F(UrlSessionLocalFile, AFileLoadsByItsEncodedUrlWhateverItsName) {
  const std::string names[] = {"a b",
                               "100%",
                               "%",
                               "%41",
                               "#hash?query=1&x",
                               "[a]{b}<c>|d\\e",
                               "\xC3\xBC\xE2\x82\xAC",
                               "\xFF\xFE",
                               "\x01\t\n\x7F"};
  for (const auto& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    testsupport::writeFile(source_ / name, "contents of " + name);
    const auto completed =
        download("file://" + platform::percentEncodePath((source_ / name).native()));
    ASSERT_TRUE(completed);
    ASSERT_FALSE(completed->error) << completed->error->localizedDescription();
    EXPECT_EQ(completed->contents, "contents of " + name);
  }
}

// Should the session ever open the FIFO to read it and wait there for a writer, a writer that
// comes and goes at the end of the test lets it go on, so that the test fails instead of hanging.
class FifoWriterAtTheEnd {
 public:
  explicit FifoWriterAtTheEnd(fs::path fifo) : fifo_(std::move(fifo)) {}
  ~FifoWriterAtTheEnd() {
    // Non-blocking: with no reader there it fails at once, which is what should happen.
    platform::UniqueFd writer(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  FifoWriterAtTheEnd(const FifoWriterAtTheEnd&) = delete;
  FifoWriterAtTheEnd& operator=(const FifoWriterAtTheEnd&) = delete;

 private:
  fs::path fifo_;
};

// A FIFO that nobody writes, devices that never end or are always empty, a socket: none is a
// file to load. Each fails at once, before a byte is read, and an HTTP download of the same
// session, started after them, completes all the same.
TEST_F(UrlSessionLocalFile, AnythingButARegularFileFailsAtOnceAndHoldsUpNothing) {
  ASSERT_EQ(::mkfifo((source_ / "fifo").c_str(), 0600), 0);
  const FifoWriterAtTheEnd fifoWriter(source_ / "fifo");
  const testsupport::FakeHostApp socket(source_ / "socket");  // any listening socket will do
  // Should the session ever read /dev/zero, the limit ends the read long before the disk is full.
  const testsupport::FileSizeLimit limit(64 * 1024 * 1024,
                                         testsupport::FileSizeLimit::Sigxfsz::leftAsItIs);
  ASSERT_TRUE(limit.ok());

  const fs::path specials[] = {source_ / "fifo", "/dev/zero", "/dev/null", source_ / "socket"};
  std::vector<std::size_t> indices;
  std::vector<platform::DownloadTask> tasks;
  for (const auto& special : specials) {
    indices.emplace_back();
    tasks.push_back(probe_.task(fileUrl(special), &indices.back()));
    tasks.back().resume();
  }
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Response{200, "over the network", {}};
  });
  std::size_t http;
  auto httpTask = probe_.task(server.baseUrl() + "/x", &http);
  httpTask.resume();

  const auto downloaded = probe_.wait(http, 30s);
  ASSERT_TRUE(downloaded) << "the HTTP download was held up";
  EXPECT_FALSE(downloaded->error);
  EXPECT_EQ(downloaded->contents, "over the network");
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    SCOPED_TRACE(specials[i]);
    const auto completed = probe_.wait(indices[i], 30s);
    ASSERT_TRUE(completed);
    expectUrlError(*completed, UrlErrorCode::resourceUnavailable);
    EXPECT_FALSE(completed->response);
    EXPECT_EQ(completed->completedUnits, 0);
  }
}

// A file is read on a thread of its own or not at all: when none can start, the task fails
// rather than read on the session's worker, where a stall would hold up every transfer.
TEST_F(UrlSessionLocalFile, WithoutAThreadForItsReadAFileFails) {
  testsupport::writeFile(source_ / "file.bin", "contents");
  std::size_t index;
  auto task = probe_.task(fileUrl(source_ / "file.bin"), &index);
  {
    const testsupport::ScopedThreadCreationFailure noThreads;
    task.resume();
    // The worker finds no thread for the read before it answers the task.
    ASSERT_TRUE(probe_.wait(index));
  }
  const auto completed = probe_.wait(index);
  expectUrlError(*completed, UrlErrorCode::resourceUnavailable);
  const auto* underlying =
      completed->error->userInfoValue<platform::Error>(platform::kUnderlyingErrorKey);
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(underlying->code(), EAGAIN);
}

// The idle time-out is for reads that stop moving (see UrlSessionStalledReadTest): a read that
// takes longer than the time-out as a whole, a slow piece after another, ends in success.
TEST_F(UrlSessionLocalFile, ASlowReadThatKeepsMovingIsNotIdle) {
  constexpr auto kIdle = 400ms;
  const std::string body = testsupport::patternedBody(10 * platform::FileRead::kPieceBytes);
  makeSession({.idleTimeout = kIdle, .fileReadForTests = [](int file, std::span<char> buffer) {
                 std::this_thread::sleep_for(50ms);  // a slow disk
                 return ::read(file, buffer.data(), buffer.size());
               }});
  testsupport::writeFile(source_ / "slow.bin", body);
  std::size_t index;
  auto task = probe_.task(fileUrl(source_ / "slow.bin"), &index);
  const auto started = std::chrono::steady_clock::now();
  task.resume();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error) << completed->error->localizedDescription();
  EXPECT_TRUE(completed->contents == body);
  EXPECT_GT(std::chrono::steady_clock::now() - started, kIdle);
}

}  // namespace
