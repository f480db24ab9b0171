// Deletion through the extension object, over a real socket to a fake host app.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/Errors.h"
#include "tests/VessamoorProvider/fakes/ExtensionFixture.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using platform::LogLevel;
using testsupport::kOnConnectionQueue;
using testsupport::RunsOn;
using Params = std::map<std::string, std::string>;

// The system's root identifier; the last deletion test shows it is sent to the host app as "root".
constexpr const char* kRoot = fp::kRootContainerItemIdentifier;

// Whole-line equality, so callers must give the full message text, not a prefix.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// While it lives, stands in front of the process's log sink: passes every entry on, and notes
// the watched progress's completed units when an entry with `prefix` is logged, which is what a
// reader of the log sees the progress at.
class ProgressAtLogLine {
 public:
  // The sink is installed before the mutex is taken to store the one it replaced, so an entry
  // written in between finds next empty and is checked but not passed on.
  explicit ProgressAtLogLine(std::string prefix)
      : sink_(std::make_shared<Sink>(std::move(prefix))) {
    auto previous = platform::setLogSink(sink_);
    std::lock_guard lock(sink_->mutex);
    sink_->next = std::move(previous);
  }
  // Puts back the sink that was installed before, under the mutex so no write of this sink is
  // mid-way while it does.
  ~ProgressAtLogLine() {
    std::lock_guard lock(sink_->mutex);
    platform::setLogSink(sink_->next);
  }
  // Copies would share one Sink, and each destructor would reinstall the earlier sink.
  ProgressAtLogLine(const ProgressAtLogLine&) = delete;
  ProgressAtLogLine& operator=(const ProgressAtLogLine&) = delete;

  // Writes can come from any thread that logs, so the progress is swapped under the lock; entries
  // logged before this call read a default Progress.
  void watch(platform::Progress progress) {
    std::lock_guard lock(sink_->mutex);
    sink_->progress = std::move(progress);
  }
  // Empty until a matching entry is logged; each later match overwrites the value.
  std::optional<std::int64_t> seen() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->seen;
  }

 private:
  // Held by shared_ptr both by the guard and as the installed sink, with all its fields guarded by
  // one mutex.
  struct Sink final : platform::LogSink {
    explicit Sink(std::string watchedPrefix) : prefix(std::move(watchedPrefix)) {}
    // Reads the count at the moment the entry is written, before passing it on, so seen() shows
    // the progress as the log line saw it.
    void write(const platform::LogEntry& entry) override {
      std::lock_guard lock(mutex);
      // A prefix match lets the rest of the message, such as the identifier or error text, vary.
      if (entry.message.starts_with(prefix)) seen = progress.completedUnitCount();
      if (next) next->write(entry);
    }
    const std::string prefix;
    std::mutex mutex;
    std::shared_ptr<platform::LogSink> next;
    platform::Progress progress;
    std::optional<std::int64_t> seen;
  };
  std::shared_ptr<Sink> sink_;
};

class ItemDeletionTest : public testsupport::ExtensionTest {
 protected:
  // Deletes `identifier`; the probe watches the returned progress.
  DeletionProbe& remove(const std::string& identifier, fp::DeleteItemOptions options,
                        RunsOn where = kOnConnectionQueue, platform::Progress* returned = nullptr) {
    // The probe is labelled per identifier, and `where` names the queue its handler is expected to
    // run on.
    auto& probe = this->probe<DeletionProbe>(where, "deleteItem " + identifier);
    // The two {} arguments take defaults for parameters these tests don't vary.
    auto progress = extension().deleteItem(identifier, {}, options, {}, probe.handler());
    // Given to the probe so it can record the completed units at the moment the handler runs.
    probe.returned(progress);
    // Optional out-parameter; null when the caller doesn't need the progress.
    if (returned) *returned = progress;
    return probe;
  }

  // The error the deletion completed with; none for success.
  static std::optional<platform::Error> errorOf(const DeletionProbe& probe) {
    // The first element of the outcome is the error.
    return std::get<0>(probe.outcome());
  }
};

// Only bit 1 sets "recursive": 0 and 2 give false, 1 and 3 give true, and every bit but the lowest
// gives false. Any result body, even with a null identifier or extra members, completes without
// error.
TEST_F(ItemDeletionTest, RecursiveComesFromBitOneAloneAndAnyResultIsSuccess) {
  struct Case {
    fp::DeleteItemOptions options;
    const char* recursive;
    std::string result;
  };
  const Case cases[] = {
      {0, "false", "{}"},
      {1, "true", R"({"identifier":"doc-1"})"},
      {2, "false", "{}"},
      {3, "true", R"({"identifier":null,"extra":[1,2]})"},
      {~fp::DeleteItemOptions{1}, "false", "{}"},
  };
  // Obtained once before the loop, so anything logged while it is first set up falls before
  // logs.clear() and front() is this case's deletion line.
  extension();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    logs.clear();
    platform::Progress progress;
    auto& done = remove("doc-1", c.options, kOnConnectionQueue, &progress);
    // The total of one unit is set when deleteItem returns, before any reply.
    EXPECT_EQ(progress.totalUnitCount(), 1);
    const auto request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "deleteItem");
    // Parameter values are JSON texts: the identifier a quoted string, recursive a bare boolean.
    EXPECT_EQ(request->params, (Params{{"identifier", R"("doc-1")"}, {"recursive", c.recursive}}));
    // Nothing is done before the host app answers.
    EXPECT_EQ(done.runs(), 0);
    EXPECT_EQ(progress.completedUnitCount(), 0);
    ASSERT_TRUE(connection().writeLine(testsupport::resultReply(request->id, c.result)));
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(errorOf(done));
    // One unit at run time shows the progress was completed before the handler ran.
    EXPECT_EQ(done.completedUnitsAtRun(), 1);
    EXPECT_EQ(logged(LogLevel::info).front(),
              "deleteItem doc-1, recursive " + std::string(c.recursive));
  }
  // Checked after all cases: no result shape logged an error.
  EXPECT_TRUE(logged(LogLevel::error).empty());
}

// Each host fault code maps to its own domain and code, while a wrongly typed identifier or a null
// result maps like an undefined fault.
TEST_F(ItemDeletionTest, HostFaultsAreMappedAfterTheProgressCompletes) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> reply;
    const char* domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {"not found", [](auto& id) { return testsupport::faultReply(id, -32001); },
       platform::kFileProviderErrorDomain, -1005},
      {"not authenticated", [](auto& id) { return testsupport::faultReply(id, -32003); },
       platform::kFileProviderErrorDomain, -1000},
      {"permission denied", [](auto& id) { return testsupport::faultReply(id, -32004); },
       platform::kCocoaErrorDomain, 513},
      {"excluded", [](auto& id) { return testsupport::faultReply(id, -32005); },
       platform::kFileProviderErrorDomain, -2010},
      {"undefined fault", [](auto& id) { return testsupport::faultReply(id, -32000); },
       platform::kFileProviderErrorDomain, -2005},
      {"identifier of the wrong type",
       [](auto& id) { return testsupport::resultReply(id, R"({"identifier":7})"); },
       platform::kFileProviderErrorDomain, -2005},
      {"null result", [](auto& id) { return testsupport::resultReply(id, "null"); },
       platform::kFileProviderErrorDomain, -2005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options 1: a recursive deletion.
    auto& done = remove("doc-2", 1);
    const auto request = nextRequest();
    ASSERT_TRUE(request);
    ASSERT_TRUE(connection().writeLine(c.reply(request->id)));
    ASSERT_TRUE(done.wait());
    const auto error = errorOf(done);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(c.domain, c.code)) << error->domain() << " " << error->code();
    EXPECT_EQ(done.completedUnitsAtRun(), 1);
    // A fault ends the deletion: no follow-up request.
  }
  // None of these faults led to a follow-up getItem, unlike -32006 in the next test.
  EXPECT_TRUE(hostHearsNothing());
}

// Fault -32006 makes the extension fetch the item with getItem, then fail with -1006 carrying that
// item.
TEST_F(ItemDeletionTest, RejectedDeletionAnswersWithTheKeptItem) {
  platform::Progress progress;
  auto& done = remove("folder-3", 1, kOnConnectionQueue, &progress);
  const auto deletion = nextRequest();
  ASSERT_TRUE(deletion);
  ASSERT_TRUE(connection().writeLine(testsupport::faultReply(deletion->id, -32006)));

  const auto follow = nextRequest();
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->method, "getItem");
  EXPECT_EQ(follow->params, (Params{{"identifier", R"("folder-3")"}}));
  // Still open until the kept item is known.
  EXPECT_EQ(done.runs(), 0);
  EXPECT_EQ(progress.completedUnitCount(), 0);
  // The parent "root" in the reply comes back as kRoot, checked below.
  ASSERT_TRUE(connection().writeLine(testsupport::resultReply(
      follow->id,
      R"({"identifier":"folder-3","parentIdentifier":"root","filename":"Kept","isFolder":true})")));

  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.completedUnitsAtRun(), 1);
  const auto error = errorOf(done);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, -1006));
  // Reads the item attached to the error; empty when none is attached.
  const auto kept = fp::rejectedDeletionItem(*error);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->itemIdentifier(), "folder-3");
  EXPECT_EQ(kept->parentItemIdentifier(), kRoot);
  EXPECT_EQ(kept->filename(), "Kept");
  EXPECT_EQ(kept->contentType(), platform::ContentType::folder());
  EXPECT_TRUE(logged(LogLevel::error).empty());
}

// When the kept item cannot be fetched, the deletion fails with the fetch's error code, carries no
// item and logs an error line naming the failure.
TEST_F(ItemDeletionTest, KeptItemThatCannotBeFetchedIsLoggedAndMapped) {
  struct Case {
    std::string name;
    // Answers the follow-up "getItem" (or drops the connection, given none).
    std::function<void(testsupport::FakeHostConnection&, const std::string& id)> answer;
    std::int64_t code;
    std::string description;
  };
  // Order matters: the second case closes the connection.
  const Case cases[] = {
      {"not found",
       [](auto& connection, auto& id) {
         ASSERT_TRUE(connection.writeLine(testsupport::faultReply(id, -32001)));
       },
       -1005, BackendError::itemNotFound().toError().localizedDescription()},
      // Last: the connection is gone afterwards.
      {"connection dropped", [](auto& connection, auto&) { connection.close(); }, -1004,
       BackendError::hostNotConnected().toError().localizedDescription()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Made per case, so each iteration reinstalls the earlier sink when it ends.
    ProgressAtLogLine keptItemLine("the kept item");
    platform::Progress progress;
    // The root, non-recursive.
    auto& done = remove(kRoot, 0, kOnConnectionQueue, &progress);
    // Watched after deleteItem returns; the watched line is only logged after the host answers
    // below.
    keptItemLine.watch(progress);
    const auto deletion = nextRequest();
    ASSERT_TRUE(deletion);
    // The root goes to the host app as "root", in both requests.
    EXPECT_EQ(deletion->params, (Params{{"identifier", R"("root")"}, {"recursive", "false"}}));
    ASSERT_TRUE(connection().writeLine(testsupport::faultReply(deletion->id, -32006)));
    const auto follow = nextRequest();
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->method, "getItem");
    EXPECT_EQ(follow->params, (Params{{"identifier", R"("root")"}}));
    c.answer(connection(), follow->id);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.completedUnitsAtRun(), 1);
    // The progress was completed first, before the line was logged.
    EXPECT_EQ(keptItemLine.seen(), 1);
    const auto error = errorOf(done);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, c.code)) << error->code();
    EXPECT_FALSE(fp::rejectedDeletionItem(*error));
    // Log lines name the identifier as the system gave it.
    EXPECT_TRUE(contains(logged(LogLevel::info),
                         "deleteItem NSFileProviderRootContainerItemIdentifier, recursive false"));
    EXPECT_TRUE(contains(logged(LogLevel::error),
                         "the kept item NSFileProviderRootContainerItemIdentifier could not be "
                         "fetched after the rejected deletion: " +
                             c.description));
  }
}

// No reply is ever written; the scaled timeout alone ends the deletion.
TEST_F(ItemDeletionTest, UnansweredDeletionTimesOutAsServerUnreachable) {
  // 150 s become 150 ms.
  settings.replyTimeoutScale = 0.001;
  platform::Progress progress;
  auto& done = remove("slow", 0, kOnConnectionQueue, &progress);
  // Read but never answered.
  ASSERT_TRUE(nextRequest());
  ASSERT_TRUE(done.wait());
  // The same code as a dropped connection in the previous test.
  EXPECT_TRUE(errorOf(done)->is(platform::kFileProviderErrorDomain, -1004));
  EXPECT_EQ(done.completedUnitsAtRun(), 1);
  EXPECT_EQ(progress.completedUnitCount(), 1);
}

// With nothing listening, the deletion completes with an error without any reply, and no launch is
// logged.
TEST_F(ItemDeletionTest, NobodyListeningFailsAtOnceWithoutLaunchingTheHostApp) {
  host().stopListening();
  platform::Progress progress;
  auto& done = remove("doc-4", 1, kOnConnectionQueue, &progress);
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(errorOf(done)->is(platform::kFileProviderErrorDomain, -1004));
  EXPECT_EQ(progress.completedUnitCount(), 1);
  // A launch would have logged at the default level.
  EXPECT_TRUE(logged(LogLevel::defaultLevel).empty());
  EXPECT_TRUE(contains(logged(LogLevel::error), "deleteItem did not reach the host app"));
}

// The handler runs before remove returns, so runs() is checked without waiting.
TEST_F(ItemDeletionTest, RequestThatCannotBeEncodedCompletesOnTheCallingThread) {
  platform::Progress progress;
  // The lone byte 0xE9 is not valid UTF-8.
  auto& done = remove("caf\xe9", 0, RunsOn::callingThread(), &progress);
  ASSERT_EQ(done.runs(), 1);
  EXPECT_TRUE(errorOf(done)->is(platform::kFileProviderErrorDomain, -2005));
  EXPECT_EQ(progress.totalUnitCount(), 1);
  EXPECT_EQ(progress.completedUnitCount(), 1);
  EXPECT_TRUE(hostHearsNothing());
}

}  // namespace
}  // namespace vessamoor
