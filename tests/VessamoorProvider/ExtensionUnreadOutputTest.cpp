// The extension program while the system leaves its output unread: what it holds for answers it
// cannot write yet is bounded by bytes, not by the number of calls in flight, and every call
// still ends once the output is read again.
#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/StreamedProgram.h"

namespace testsupport {
namespace {

// Resident memory under a sanitizer is mostly the sanitizer's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kListings = 300;
constexpr std::size_t kItemsPerListing = 2000;
// Each listing's answer holds about 0.7 MB of text and more as items: all of them held would take
// well over 200 MB. The bounds allow 64 MiB of answers waiting for the output and 8 MiB of the
// host app's replies waiting for the connection queue.
constexpr std::size_t kPeakWhileUnreadLimitKilobytes = 160 * 1024;
// Catching up, the writer holds a batch being written beside the answers queued behind it.
constexpr std::size_t kPeakLimitKilobytes = 512 * 1024;

// The id of a channel line ({"id":N,...}); -1 when it has none.
std::int64_t lineId(std::string_view line) {
  constexpr std::string_view prefix = R"({"id":)";
  std::int64_t id = -1;
  if (line.starts_with(prefix)) {
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), id);
  }
  return id;
}

// Output lines as they are read, held back while the test says so: while held, the program's
// output pipe fills and its answers wait, as they do for a system that reads late.
class HeldOutput {
 public:
  void take(std::string line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !holding_ || lineId(line) < holdFrom_; });
    lines_[lineId(line)].push_back(line.size() < 200 ? line : line.substr(0, 200));
    changed_.notify_all();
  }
  // Holds back every line of calls numbered `id` and above.
  void holdFrom(std::int64_t id) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    holdFrom_ = id;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::size_t count(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return lines_[id].size();
  }
  // The lines of call `id` (the start of each), once its end event came; fewer after the time-out.
  std::vector<std::string> waitForEnd(std::int64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] {
      const auto& lines = lines_[id];
      return !lines.empty() && lines.back().find(R"("event":"finish)") != std::string::npos;
    });
    return lines_[id];
  }
  // The lines of call `id` (the start of each), once `count` came; fewer after the time-out.
  std::vector<std::string> wait(std::int64_t id, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return lines_[id].size() >= count; });
    return lines_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::int64_t holdFrom_ = 0;
  std::map<std::int64_t, std::vector<std::string>> lines_;
};

TEST(ExtensionUnreadOutput, AnswersWaitingForTheSystemAreBoundByBytesAndAllEndOnceRead) {
  if (kSanitized) GTEST_SKIP() << "resident memory under a sanitizer is the sanitizer's";
  TempDir tmp;
  const auto root = tmp / "containers";
  std::string items;
  for (std::size_t n = 0; n < kItemsPerListing; ++n) {
    items += (n == 0 ? "" : ",") +
             remoteFile("item-" + std::to_string(n),
                        "a file with a name of some length " + std::to_string(n) + ".txt");
  }
  const std::string list = R"({"items":[)" + items + "]}";
  FakeHostApp host(hostSocketPath(root));
  host.answerWith([&list](const std::string& request) {
    return std::vector<std::string>{resultReply(jsonIdOf(request).value_or(""), list)};
  });

  HeldOutput output;
  StreamedProgram::Options options;
  options.program = builtExtensionBundle() / "Contents" / "MacOS" / "VessamoorProvider";
  options.environment = {{"APP_GROUP_CONTAINERS_DIR", root.string()},
                         {"TMPDIR", tmp.path().string()},
                         {"SENTRY_DSN", std::nullopt},
                         {"JOURNAL_STREAM", std::nullopt}};
  options.onOutputLine = [&output](std::string line) { output.take(std::move(line)); };
  StreamedProgram program(std::move(options));

  ASSERT_TRUE(program.write(
      R"({"id":1,"call":"init","domain":{"identifier":"io.vessamoor.desktop.library",)"
      R"("displayName":"Vessamoor"}})"
      "\n"
      R"({"id":2,"call":"enumerator","container":"NSFileProviderRootContainerItemIdentifier",)"
      R"("request":{"isSystemRequest":false,"isFileViewerRequest":true}})"
      "\n"));
  const auto made = output.wait(2, 1);
  ASSERT_EQ(made.size(), 1u);
  const std::string handle = JsonLine(made[0]).at("/enumerator");
  ASSERT_FALSE(handle.empty()) << made[0];

  output.holdFrom(3);
  std::string calls;
  for (std::size_t n = 0; n < kListings; ++n) {
    calls += R"({"id":)" + std::to_string(3 + n) + R"(,"call":"enumerateItems","enumerator":)" +
             handle + "}\n";
  }
  ASSERT_TRUE(program.write(calls));
  // Shows that, however long the output stays unread, what the program holds stays bounded:
  // without the bounds it goes on reading the host app's replies and keeping every answer.
  std::this_thread::sleep_for(3s);
  const std::size_t peakWhileUnread = program.peakResidentKilobytes();
  output.release();

  std::vector<std::size_t> linesOf(kListings);
  for (std::size_t n = 0; n < kListings; ++n) {
    const auto id = static_cast<std::int64_t>(3 + n);
    const auto lines = output.waitForEnd(id);
    linesOf[n] = lines.size();
    ASSERT_FALSE(lines.empty()) << "listing " << id << " did not end";
    // A reply that waited in the socket past its time-out on a slow machine ends the listing.
    if (lines.size() == 1 && lines[0].find(R"("code":-1001)") != std::string::npos) continue;
    ASSERT_EQ(lines.size(), 2u) << "listing " << id << ": " << lines[0];
    EXPECT_NE(lines[0].find(R"("event":"didEnumerateItems")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("event":"finishEnumeratingUpToPage")"), std::string::npos)
        << lines[1];
  }
  const std::size_t peak = program.peakResidentKilobytes();
  EXPECT_LT(peakWhileUnread, kPeakWhileUnreadLimitKilobytes);
  EXPECT_LT(peak, kPeakLimitKilobytes);
  program.closeInput();
  EXPECT_EQ(program.waitForExit(30s), 0);
  EXPECT_EQ(program.foreignErrorLines(), std::vector<std::string>());
  // Nothing came after the end of a listing, now that the output has ended.
  for (std::size_t n = 0; n < kListings; ++n) {
    EXPECT_EQ(output.count(static_cast<std::int64_t>(3 + n)), linesOf[n]) << "listing " << 3 + n;
  }
}

}  // namespace
}  // namespace testsupport
