// The system channel in this process, with a scripted extension behind it: what each call
// hands the extension, the answers and events it writes, exactly-once answers whatever the
// extension does, progress and cancel, ordering and threads, and the end of the input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "platform/systemchannel/SystemChannel.h"
#include "tests/support/ChannelOutput.h"
#include "tests/support/ScopedLogCapture.h"

namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using testsupport::ChannelOutput;

// Upper bound for every wait on the output. When a wait runs out, `next` returns "<nothing within
// the time-out>" and the test fails on that text instead of hanging.
constexpr auto kWait = 30s;
// Request members that most calls share. The scripted extensions expect them to arrive as
// fp::Request{false, true}, in the order isSystemRequest, isFileViewerRequest, as the
// fetchContents case also shows with {true, false}.
const std::string kRequest = R"("request":{"isSystemRequest":false,"isFileViewerRequest":true})";

// Builds the record that scripted answers return: the identifier as given, parent "p" and name
// identifier + ".txt". For "a" the expected JSON is therefore
// {"itemIdentifier":"a","parentItemIdentifier":"p","filename":"a.txt"}.
std::shared_ptr<fp::ItemRecord> makeItem(std::string identifier) {
  auto item = std::make_shared<fp::ItemRecord>();
  item->identifier = identifier;
  item->parentIdentifier = "p";
  item->name = identifier + ".txt";
  return item;
}

// A gate that tests open: calls made into the extension wait at it.
class Gate {
 public:
  // Sets the flag under the lock before notifying. A thread that tests the flag just before the
  // notify still sees it set. Once open, the gate stays open for every later `pass`.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Blocks until `open` has run. The predicate wait absorbs spurious wakeups, and a `pass` that
  // comes after `open` returns at once.
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// An enumerator whose operations the test scripts.
class ScriptedEnumerator final : public fp::Enumerator {
 public:
  // Each operation forwards to one of these std::function members. One left unset throws
  // std::bad_function_call if called, so each test sets only the operations its calls reach.
  std::function<void(std::shared_ptr<fp::EnumerationObserver>, fp::Page)> onItems;
  std::function<void(std::shared_ptr<fp::ChangeObserver>, fp::SyncAnchor)> onChanges;
  std::function<void(std::function<void(std::optional<fp::SyncAnchor>)>)> onAnchor;
  // Atomic because the channel's threads call `invalidate` while the test thread reads the count.
  std::atomic<int> invalidations{0};

  void invalidate() override { ++invalidations; }
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    onItems(std::move(observer), std::move(page));
  }
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                        fp::SyncAnchor anchor) override {
    onChanges(std::move(observer), std::move(anchor));
  }
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> handler) override {
    onAnchor(std::move(handler));
  }
};

// An extension whose calls the test scripts; by default every call fails at once with -2005.
class ScriptedExtension final : public fp::ReplicatedExtension {
 public:
  // Keeps the domain the channel's factory passed in, so a test can check what init handed over.
  explicit ScriptedExtension(fp::Domain d) : domain(std::move(d)) {}

  // The default answers through the completion before it returns its empty Progress. So a call the
  // test leaves unscripted is still answered, with the cannotSynchronize error.
  std::function<platform::Progress(const fp::ItemIdentifier&, const fp::Request&,
                                   fp::ItemCompletion)>
      onItem = [](auto&, auto&, fp::ItemCompletion done) {
        done(nullptr, fp::makeError(fp::ErrorCode::cannotSynchronize));
        return platform::Progress();
      };
  // The other operations have no default: a call of these kinds throws unless the test's `script`
  // sets the matching member.
  std::function<platform::Progress(const fp::ItemIdentifier&, const std::optional<fp::ItemVersion>&,
                                   const fp::Request&, fp::FetchContentsCompletion)>
      onFetch;
  std::function<platform::Progress(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                   const std::optional<std::filesystem::path>&, std::uint64_t,
                                   const fp::Request&, fp::ItemChangeCompletion)>
      onCreate;
  std::function<platform::Progress(std::shared_ptr<const fp::Item>, const fp::ItemVersion&,
                                   fp::ItemFields, const std::optional<std::filesystem::path>&,
                                   std::uint64_t, const fp::Request&, fp::ItemChangeCompletion)>
      onModify;
  std::function<platform::Progress(const fp::ItemIdentifier&, const fp::ItemVersion&, std::uint64_t,
                                   const fp::Request&, fp::DeletionCompletion)>
      onDelete;
  std::function<std::variant<std::shared_ptr<fp::Enumerator>, platform::Error>(
      const fp::ItemIdentifier&, const fp::Request&)>
      onEnumerator;

  const fp::Domain domain;
  // Counts `invalidate` calls. Tests use it to tell the explicit invalidate call from the one the
  // end of the input triggers.
  std::atomic<int> invalidations{0};

  void invalidate() override { ++invalidations; }
  // Each override moves the completion into the test's lambda. That lambda then owns it and may
  // call it at once, later, from other threads, more than once, or never, which is what several
  // tests exercise.
  platform::Progress item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                          fp::ItemCompletion done) override {
    return onItem(identifier, request, std::move(done));
  }
  platform::Progress fetchContents(const fp::ItemIdentifier& identifier,
                                   const std::optional<fp::ItemVersion>& version,
                                   const fp::Request& request,
                                   fp::FetchContentsCompletion done) override {
    return onFetch(identifier, version, request, std::move(done));
  }
  platform::Progress createItem(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
                                const std::optional<std::filesystem::path>& contents,
                                fp::CreateItemOptions options, const fp::Request& request,
                                fp::ItemChangeCompletion done) override {
    return onCreate(std::move(itemTemplate), fields, contents, options, request, std::move(done));
  }
  platform::Progress modifyItem(std::shared_ptr<const fp::Item> item,
                                const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                                const std::optional<std::filesystem::path>& contents,
                                fp::ModifyItemOptions options, const fp::Request& request,
                                fp::ItemChangeCompletion done) override {
    return onModify(std::move(item), baseVersion, changedFields, contents, options, request,
                    std::move(done));
  }
  platform::Progress deleteItem(const fp::ItemIdentifier& identifier,
                                const fp::ItemVersion& baseVersion, fp::DeleteItemOptions options,
                                const fp::Request& request, fp::DeletionCompletion done) override {
    return onDelete(identifier, baseVersion, options, request, std::move(done));
  }
  std::variant<std::shared_ptr<fp::Enumerator>, platform::Error> enumerator(
      const fp::ItemIdentifier& container, const fp::Request& request) override {
    return onEnumerator(container, request);
  }
};

// A channel served on a thread of its own, between two pipes. Tests script the extension the
// channel makes (before `init`), write lines and read what comes back by id.
class SystemChannelTest : public ::testing::Test {
 protected:
  // Makes the input pipe; the channel reads its read end and the test writes to its write end.
  void start(fp::SystemChannelSettings settings = {}) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    start(in[0], in[1], settings);
  }

  // Serves `readEnd`; the test writes to `writeEnd`. Both are the fixture's to close.
  void start(int readEnd, int writeEnd, fp::SystemChannelSettings settings = {}) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    input = writeEnd;
    channelInput = readEnd;
    // With `outputUnread` the read end is left unread and shrunk to one page, so the channel's
    // writes block once that page is full. Otherwise ChannelOutput starts collecting lines at
    // once.
    if (outputUnread) {
      // One page, less than any long answer: the pipe holds back what is written while unread.
      ASSERT_GT(::fcntl(out[0], F_SETPIPE_SZ, 4096), 0);
      unreadOutput = out[0];
    } else {
      output = std::make_unique<ChannelOutput>(out[0]);
    }
    // Factory the channel calls for each init. It runs `script` on the new extension before the
    // channel sees it, then records it under `mutex`, so `extension(n)` finds the n-th extension
    // made.
    channel = std::make_unique<fp::SystemChannel>(
        [this](const fp::Domain& domain) {
          auto made = std::make_shared<ScriptedExtension>(domain);
          if (script) script(*made);
          std::lock_guard lock(mutex);
          extensions.push_back(made);
          return made;
        },
        platform::UniqueFd(out[1]), settings);
    // `serve` reads `channelInput` on this thread until the input ends or a read fails. `served`
    // records that it returned.
    server = std::thread([this] {
      channel->serve(channelInput);
      served = true;
    });
  }

  // With `outputUnread` set before `start`: the system begins reading the output now.
  void readOutput() { output = std::make_unique<ChannelOutput>(std::exchange(unreadOutput, -1)); }

  // Order matters. Reading the output first lets blocked writes drain. Closing the input lets
  // `serve` return so the thread can be joined. Resetting the channel waits for its answers. Only
  // then is every line known, and stray lines can be checked.
  void TearDown() override {
    if (unreadOutput >= 0) readOutput();
    endInput();
    if (server.joinable()) server.join();
    channel.reset();  // waits for calls under way, and for their answers to be written
    if (output) {
      // A line that no test took fails the test here. This is how a test shows that nothing beyond
      // its expected answers was written.
      EXPECT_EQ(output->strayLines(), std::vector<std::string>());
    }
    if (channelInput >= 0) ::close(channelInput);
  }

  // Closing the write end is the end of the input for `serve`. Setting -1 makes a later call from
  // TearDown do nothing.
  void endInput() {
    if (input >= 0) ::close(input);
    input = -1;
  }

  // Appends the newline and asserts that one write took the whole line, so a line never reaches
  // the channel in pieces.
  void writeLine(std::string line) {
    line += '\n';
    ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Ids count up from 1 in each test, so init is usually id 1 and the next call id 2, as the
  // expected literals assume. `members` is pasted raw after a comma. For example, call("item",
  // R"("identifier":"a")") with `nextId` at 2 writes {"id":2,"call":"item","identifier":"a"} and
  // returns 2.
  std::int64_t call(std::string_view word, std::string_view members = {}) {
    const auto id = nextId++;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"call":")" + std::string(word) + '"';
    if (!members.empty()) line += "," + std::string(members);
    writeLine(line + "}");
    return id;
  }

  // With an id, waits for the line under that id. With nullopt, waits for a line written without
  // one, which appears as "id":null. A time-out becomes a placeholder text, so the comparison
  // fails with a readable value.
  std::string next(std::optional<std::int64_t> id) {
    return output->nextLine(id, kWait).value_or("<nothing within the time-out>");
  }

  std::string answer(std::string_view word, std::string_view members = {}) {
    return next(call(word, members));
  }

  // Always sends the same domain, "d"/"D". Later tests compare the extension's domain with it.
  void init() {
    const auto id = call("init", R"("domain":{"identifier":"d","displayName":"D"})");
    ASSERT_EQ(next(id), idPrefix(id) + R"("done":true})");
  }

  // Returns nullptr rather than failing when fewer than n+1 extensions were made, so callers can
  // ASSERT_TRUE on the result.
  std::shared_ptr<ScriptedExtension> extension(std::size_t n = 0) {
    std::lock_guard lock(mutex);
    return n < extensions.size() ? extensions[n] : nullptr;
  }

  // The start of every answer line. For example, idPrefix(5) is {"id":5, and tests compare with it
  // through rfind(…, 0), which only matches at the front.
  static std::string idPrefix(std::int64_t id) { return R"({"id":)" + std::to_string(id) + ","; }

  // Collects log messages for the whole test; the failed-read test looks for its error text here.
  testsupport::ScopedLogCapture logs;
  // Set before `start`; the factory applies it to every extension the channel makes, including
  // ones made by a second init.
  std::function<void(ScriptedExtension&)> script;
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedExtension>> extensions;
  int input = -1;
  int channelInput = -1;
  std::unique_ptr<ChannelOutput> output;
  bool outputUnread = false;  // nothing reads the output until `readOutput`
  int unreadOutput = -1;
  std::unique_ptr<fp::SystemChannel> channel;
  std::thread server;
  // Written by the server thread and read by the test thread, hence atomic.
  std::atomic<bool> served{false};
  // Only `call` and the refused-text test advance this. Lines written with `writeLine` alone take
  // no id from it, so a test that writes raw ids must set it back in step itself.
  std::int64_t nextId = 1;
};

// Ids here run: item (1), init (2), second init (3), invalidate (4), item (5), init (6). The
// literals for ids 1, 3 and 4 depend on that count.
TEST_F(SystemChannelTest, InitMakesTheExtensionForItsDomainAndComesFirst) {
  start();
  EXPECT_EQ(answer("item", R"("identifier":"x",)" + kRequest),
            R"({"id":1,"error":{"domain":"SystemChannel","code":8,"localizedDescription":)"
            R"("\"item\" before init: there is no extension","userInfo":{}}})");
  init();
  ASSERT_TRUE(extension());
  EXPECT_EQ(extension()->domain, (fp::Domain{"d", "D"}));
  // A second init while an extension lives is refused with code 9. Only the prefix is compared, so
  // the description may change.
  EXPECT_EQ(answer("init", R"("domain":{"identifier":"d","displayName":"D"})")
                .rfind(R"({"id":3,"error":{"domain":"SystemChannel","code":9,)", 0),
            0u);
  // After invalidate the extension is gone until the next init, which makes a new one.
  EXPECT_EQ(answer("invalidate"), R"({"id":4,"done":true})");
  // Reading the count right after the answer is correct only if the channel invalidates the
  // extension before it writes "done".
  EXPECT_EQ(extension()->invalidations, 1);
  EXPECT_NE(answer("item", R"("identifier":"x",)" + kRequest).find(R"("code":8)"),
            std::string::npos);
  init();
  ASSERT_TRUE(extension(1));
  endInput();
  server.join();
  // The end of the input invalidates the live extension only, once.
  EXPECT_EQ(extension(0)->invalidations, 1);
  EXPECT_EQ(extension(1)->invalidations, 1);
}

TEST_F(SystemChannelTest, ItemCallsHandTheExtensionTheirMembersAndWriteTheirAnswers) {
  script = [](ScriptedExtension& e) {
    e.onItem = [](const fp::ItemIdentifier& identifier, const fp::Request& request,
                  fp::ItemCompletion done) {
      // Only the request is checked here. The identifier goes straight into the returned item,
      // which is how the expected answer carries "a".
      EXPECT_EQ(request, (fp::Request{false, true}));
      done(makeItem(identifier), std::nullopt);
      return platform::Progress();
    };
    e.onFetch = [](const fp::ItemIdentifier& identifier,
                   const std::optional<fp::ItemVersion>& version, const fp::Request& request,
                   fp::FetchContentsCompletion done) {
      EXPECT_EQ(identifier, "f");
      // The version member is given as two base64 texts; the extension receives them as the bytes
      // on the right.
      EXPECT_EQ(version, (fp::ItemVersion{fp::bytesOf("c"), fp::bytesOf("m")}));
      EXPECT_EQ(request, (fp::Request{true, false}));
      // The path has a space, a percent sign and a non-ASCII letter. The expected answer shows it
      // as a file URL with percent escapes and each "/" escaped as "\/".
      done(std::filesystem::path("/tmp/A B%/ü"), makeItem("f"), std::nullopt);
      return platform::Progress();
    };
    e.onCreate = [](std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
                    const std::optional<std::filesystem::path>& contents, std::uint64_t options,
                    const fp::Request&, fp::ItemChangeCompletion done) {
      EXPECT_EQ(itemTemplate->filename(), "new.txt");
      // The template line has no content type member, so the item the extension receives has none.
      EXPECT_FALSE(itemTemplate->contentType());
      EXPECT_EQ(fields, 3u);
      EXPECT_EQ(contents, std::filesystem::path("/data/new.txt"));
      EXPECT_EQ(options, 0u);
      // The answer writes the completion's arguments as members: the item, "fields" 0 and
      // "shouldFetchContent" true, with no error member.
      done(makeItem("created"), 0, true, std::nullopt);
      return platform::Progress();
    };
    e.onModify = [](std::shared_ptr<const fp::Item> item, const fp::ItemVersion& baseVersion,
                    fp::ItemFields changed, const std::optional<std::filesystem::path>& contents,
                    std::uint64_t options, const fp::Request&, fp::ItemChangeCompletion done) {
      EXPECT_EQ(item->itemIdentifier(), "m");
      // The modifyItem line has no "baseVersion" member, so the extension gets a
      // default-constructed version rather than a refusal.
      EXPECT_EQ(baseVersion, fp::ItemVersion{});  // none given
      EXPECT_EQ(changed, 2u);
      EXPECT_FALSE(contents);
      EXPECT_EQ(options, 1u);
      // An error answer still carries the fields and shouldFetchContent values. With a null item
      // no "item" member appears, as the expected prefix shows.
      done(nullptr, 2, false, fp::makeError(fp::ErrorCode::filenameCollision));
      return platform::Progress();
    };
    e.onDelete = [](const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                    std::uint64_t options, const fp::Request&, fp::DeletionCompletion done) {
      EXPECT_EQ(baseVersion, (fp::ItemVersion{fp::bytesOf("c"), fp::bytesOf("m")}));
      // The line's "options":1 must compare equal to kDeleteItemRecursive for both deletions to
      // pass.
      EXPECT_EQ(options, fp::kDeleteItemRecursive);
      if (identifier == "kept") {
        // This error carries the kept item. The answer must show it under
        // "NSFileProviderErrorItem" in userInfo.
        done(fp::makeRejectedDeletionError(makeItem("kept")));
      } else {
        done(std::nullopt);
      }
      return platform::Progress();
    };
  };
  start();
  init();
  const std::string version = R"({"contentVersion":"Yw==","metadataVersion":"bQ=="})";
  const std::string item =
      R"({"itemIdentifier":"a","parentItemIdentifier":"p","filename":"a.txt"})";
  // The call's "identifier" comes back as the item's identifier, filename and all, through
  // makeItem.
  EXPECT_EQ(answer("item", R"("identifier":"a",)" + kRequest), R"({"id":2,"item":)" + item + "}");
  EXPECT_EQ(answer("fetchContents",
                   R"("identifier":"f","version":)" + version +
                       R"(,"request":{"isSystemRequest":true,"isFileViewerRequest":false})"),
            R"({"id":3,"url":"file:\/\/\/tmp\/A%20B%25\/%C3%BC","item":{"itemIdentifier":"f",)"
            R"("parentItemIdentifier":"p","filename":"f.txt"}})");
  EXPECT_EQ(answer("createItem",
                   R"("template":{"itemIdentifier":"t","parentItemIdentifier":"p",)"
                   R"("filename":"new.txt"},"fields":3,"contents":"/data/new.txt","options":0,)" +
                       kRequest),
            R"({"id":4,"item":{"itemIdentifier":"created","parentItemIdentifier":"p",)"
            R"("filename":"created.txt"},"fields":0,"shouldFetchContent":true})");
  const auto modified = answer(
      "modifyItem", R"("item":{"itemIdentifier":"m","parentItemIdentifier":"p",)"
                    R"("filename":"m2.txt"},"changedFields":2,"contents":null,"options":1,)" +
                        kRequest);
  // A prefix check: the fields, the fetch flag and the error's domain and code must lead the line,
  // while the description and userInfo after them are not fixed.
  EXPECT_EQ(modified.rfind(R"({"id":5,"fields":2,"shouldFetchContent":false,"error":{"domain":)"
                           R"("NSFileProviderErrorDomain","code":-1001,)",
                           0),
            0u)
      << modified;
  // A deletion that succeeds is answered with its id alone.
  EXPECT_EQ(answer("deleteItem", R"("identifier":"gone","baseVersion":)" + version +
                                     R"(,"options":1,)" + kRequest),
            R"({"id":6})");
  const auto rejected = answer("deleteItem", R"("identifier":"kept","baseVersion":)" + version +
                                                 R"(,"options":1,)" + kRequest);
  EXPECT_NE(rejected.find(R"("code":-1006,)"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find(R"("userInfo":{"NSFileProviderErrorItem":{"itemIdentifier":"kept",)"),
            std::string::npos)
      << rejected;
}

TEST_F(SystemChannelTest, EnumerationsWriteTheirEventsAndEndOnce) {
  auto enumerator = std::make_shared<ScriptedEnumerator>();
  enumerator->onItems = [](std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
    if (page.empty()) {
      // The null entry is dropped: the expected event lists only "a" and "b".
      observer->didEnumerateItems({makeItem("a"), nullptr, makeItem("b")});
      // Returning a page makes the channel write it back in base64. The second listing sends that
      // same text as its "page" member, which takes the other branch here.
      observer->finishEnumeratingUpToPage(fp::bytesOf("next"));
    } else {
      EXPECT_EQ(page, fp::bytesOf("next"));
      observer->finishEnumeratingUpToPage(std::nullopt);
      observer->finishEnumeratingUpToPage(std::nullopt);  // a second end is not written
      observer->didEnumerateItems({});                    // nor anything after the end
    }
  };
  enumerator->onChanges = [](std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    if (anchor == fp::bytesOf("old")) {
      observer->didDeleteItemsWithIdentifiers({"x", "y"});
      observer->didUpdateItems({makeItem("a")});
      observer->finishEnumeratingChangesUpToSyncAnchor(fp::bytesOf("new"), false);
    } else {
      // Any anchor other than the one the first change listing sent ends with this error.
      observer->finishEnumeratingWithError(fp::makeError(fp::ErrorCode::syncAnchorExpired));
    }
  };
  enumerator->onAnchor = [](std::function<void(std::optional<fp::SyncAnchor>)> done) {
    done(fp::bytesOf("now"));
  };
  script = [&](ScriptedExtension& e) {
    e.onEnumerator = [&](const fp::ItemIdentifier& container, const fp::Request& request)
        -> std::variant<std::shared_ptr<fp::Enumerator>, platform::Error> {
      EXPECT_EQ(request, (fp::Request{false, true}));
      if (container == "refused") return fp::makeError(fp::ErrorCode::noSuchItem);
      return enumerator;
    };
  };
  start();
  init();
  // Each enumerator gets a numeric handle, 1 here. Later calls name the enumerator by that handle,
  // never by container.
  EXPECT_EQ(answer("enumerator", R"("container":"c",)" + kRequest), R"({"id":2,"enumerator":1})");
  EXPECT_EQ(answer("enumerator", R"("container":"refused",)" + kRequest)
                .rfind(R"({"id":3,"error":{"domain":"NSFileProviderErrorDomain","code":-1005,)", 0),
            0u);
  // `enumeration` collects the event lines written under the call's id. Each event is one line
  // carrying the call's id and the event's name.
  EXPECT_EQ(output->enumeration(call("enumerateItems", R"("enumerator":1)"), kWait),
            (std::vector<std::string>{
                R"({"id":4,"event":"didEnumerateItems","items":[)"
                R"({"itemIdentifier":"a","parentItemIdentifier":"p","filename":"a.txt"},)"
                R"({"itemIdentifier":"b","parentItemIdentifier":"p","filename":"b.txt"}]})",
                R"({"id":4,"event":"finishEnumeratingUpToPage","page":"bmV4dA=="})"}));
  EXPECT_EQ(
      output->enumeration(call("enumerateItems", R"("enumerator":1,"page":"bmV4dA==")"), kWait),
      (std::vector<std::string>{R"({"id":5,"event":"finishEnumeratingUpToPage","page":null})"}));
  EXPECT_EQ(
      output->enumeration(call("enumerateChanges", R"("enumerator":1,"anchor":"b2xk")"), kWait),
      (std::vector<std::string>{
          R"({"id":6,"event":"didDeleteItemsWithIdentifiers","identifiers":["x","y"]})",
          R"({"id":6,"event":"didUpdateItems","items":[{"itemIdentifier":"a",)"
          R"("parentItemIdentifier":"p","filename":"a.txt"}]})",
          R"({"id":6,"event":"finishEnumeratingChangesUpToSyncAnchor","anchor":"bmV3",)"
          R"("moreComing":false})"}));
  // This anchor differs from the first one, so the enumerator ends with an error. The error is
  // written as a finishEnumeratingWithError event and not as a plain error answer.
  const auto expired =
      output->enumeration(call("enumerateChanges", R"("enumerator":1,"anchor":"")"), kWait);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].rfind(R"({"id":7,"event":"finishEnumeratingWithError","error":{)"
                             R"("domain":"NSFileProviderErrorDomain","code":-1002,)",
                             0),
            0u);
  // currentSyncAnchor is answered as a single line, not as events: the anchor bytes in base64
  // under the call's id.
  EXPECT_EQ(answer("currentSyncAnchor", R"("enumerator":1)"), R"({"id":8,"anchor":"bm93"})");
  EXPECT_EQ(answer("invalidateEnumerator", R"("enumerator":1)"), R"({"id":9,"done":true})");
  // invalidateEnumerator reaches the enumerator's own `invalidate`, once.
  EXPECT_EQ(enumerator->invalidations, 1);
  // The handle is gone with it.
  EXPECT_NE(answer("currentSyncAnchor", R"("enumerator":1)").find(R"("code":11,)"),
            std::string::npos);
  // An enumeration call with a handle that never existed is answered with a plain error line, not
  // with an event.
  EXPECT_NE(answer("enumerateItems", R"("enumerator":77)")
                .find(R"("localizedDescription":"no enumerator has the handle 77")"),
            std::string::npos);
  // Nothing more came for the calls that ended.
  EXPECT_EQ(output->pendingLines(5), 0u);
}

TEST_F(SystemChannelTest, ACallTheExtensionLetsGoOfIsAnsweredAsUnanswered) {
  auto enumerator = std::make_shared<ScriptedEnumerator>();
  // Both operations drop what they are given without calling it.
  enumerator->onItems = [](auto, auto) {};
  enumerator->onAnchor = [](auto) {};
  script = [&](ScriptedExtension& e) {
    // Drops the completion unanswered; the channel answers the call with code 13 in its place.
    e.onItem = [](auto&, auto&, fp::ItemCompletion) { return platform::Progress(); };
    // Every handle returns the same enumerator, whose operations drop their observers and
    // handlers.
    e.onEnumerator = [&](auto&, auto&) { return std::shared_ptr<fp::Enumerator>(enumerator); };
  };
  start();
  init();
  EXPECT_EQ(answer("item", R"("identifier":"a",)" + kRequest),
            R"({"id":2,"error":{"domain":"SystemChannel","code":13,"localizedDescription":)"
            R"("the extension let go of the call without answering it","userInfo":{}}})");
  ASSERT_EQ(answer("enumerator", R"("container":"c",)" + kRequest), R"({"id":3,"enumerator":1})");
  // A dropped enumeration observer becomes a finishEnumeratingWithError event with code 13, not a
  // plain error answer.
  EXPECT_EQ(output->enumeration(call("enumerateItems", R"("enumerator":1)"), kWait),
            (std::vector<std::string>{
                R"({"id":4,"event":"finishEnumeratingWithError","error":{"domain":"SystemChannel",)"
                R"("code":13,"localizedDescription":"the extension let go of the call without )"
                R"(answering it","userInfo":{}}})"}));
  // A dropped anchor handler is answered with code 13 too.
  EXPECT_NE(answer("currentSyncAnchor", R"("enumerator":1)").find(R"("code":13,)"),
            std::string::npos);
}

TEST_F(SystemChannelTest, CompletionsCalledTwiceOrFromManyThreadsAnswerOnce) {
  script = [](ScriptedExtension& e) {
    e.onItem = [](const fp::ItemIdentifier& identifier, auto&, fp::ItemCompletion done) {
      // Four threads race to complete; only one answer may be written.
      std::vector<std::thread> racers;
      for (int n = 0; n < 4; ++n) {
        // Each racer captures its own copy of `done`, so four copies of one completion are called
        // at once.
        racers.emplace_back([done, identifier] { done(makeItem(identifier), std::nullopt); });
      }
      for (auto& racer : racers) racer.join();
      return platform::Progress();
    };
  };
  start();
  init();
  std::vector<std::int64_t> ids;
  // All 50 calls are written before any answer is read, so they are in flight together. They take
  // ids 2 to 51, which puts the invalidate at 52.
  for (int n = 0; n < 50; ++n) ids.push_back(call("item", R"("identifier":"a",)" + kRequest));
  // Each call's first answer must be an item; a second answer for the same id would still be
  // unread.
  for (auto id : ids) EXPECT_EQ(next(id).rfind(idPrefix(id) + R"("item":)", 0), 0u);
  EXPECT_EQ(answer("invalidate"), R"({"id":52,"done":true})");
  // After the invalidate's answer, no id has a second line waiting, so each completion wrote once.
  for (auto id : ids) EXPECT_EQ(output->pendingLines(id), 0u) << id;
}

TEST_F(SystemChannelTest, ProgressAndCancelReachTheProgressOfAnEarlierCall) {
  Gate gate;
  std::mutex heldMutex;
  std::vector<fp::ItemCompletion> held;
  // A progress of 100 units with a cancellation handler that only counts. The test expects later
  // changes made through `progress` to show in the channel's answers.
  platform::Progress progress(100);
  std::atomic<int> cancellations{0};
  progress.setCancellationHandler([&] { ++cancellations; });
  script = [&](ScriptedExtension& e) {
    e.onItem = [&](const fp::ItemIdentifier& identifier, auto&, fp::ItemCompletion done) {
      if (identifier == "slow") gate.pass();  // returns its progress late
      std::lock_guard lock(heldMutex);
      held.push_back(std::move(done));
      // Every item call returns this same `progress`.
      return progress;
    };
  };
  start();
  init();
  const auto slow = call("item", R"("identifier":"slow",)" + kRequest);
  // Asked before the call has returned its progress: the answer waits for it.
  const auto early = call("progress", R"("target":)" + std::to_string(slow));
  EXPECT_FALSE(output->nextLine(early, 100ms));
  gate.open();
  // Once the slow call returns, the waiting progress question is answered with the state at that
  // point: 0 of 100, not cancelled.
  EXPECT_EQ(next(early), idPrefix(early) + R"("total":100,"completed":0,"cancelled":false})");
  const std::string target = R"("target":)" + std::to_string(slow);
  progress.setCompletedUnitCount(40);
  auto id = call("progress", target);
  EXPECT_EQ(next(id), idPrefix(id) + R"("total":100,"completed":40,"cancelled":false})");
  // cancel answers "done" and runs the cancellation handler once; the next progress call then
  // shows "cancelled":true.
  id = call("cancel", target);
  EXPECT_EQ(next(id), idPrefix(id) + R"("done":true})");
  EXPECT_EQ(cancellations, 1);
  id = call("progress", target);
  EXPECT_EQ(next(id), idPrefix(id) + R"("total":100,"completed":40,"cancelled":true})");
  // A call that is answered keeps its progress reachable.
  {
    std::lock_guard lock(heldMutex);
    ASSERT_EQ(held.size(), 1u);
    // Completing the held call answers the slow item call.
    held[0](makeItem("slow"), std::nullopt);
  }
  EXPECT_EQ(next(slow).rfind(idPrefix(slow) + R"("item":)", 0), 0u);
  // Once the slow call is answered, a progress call naming it still gets its totals.
  EXPECT_NE(answer("progress", R"("target":)" + std::to_string(slow)).find(R"("total":100)"),
            std::string::npos);
  // Unknown targets: never used, a call without a progress object, the progress call itself.
  for (const auto& unknown : {std::string("999"), std::string("1"), std::to_string(nextId)}) {
    id = call("cancel", R"("target":)" + unknown);
    EXPECT_EQ(next(id), idPrefix(id) +
                            R"("error":{"domain":"SystemChannel","code":10,"localizedDescription":)"
                            R"("no call with a progress object has the id )" +
                            unknown + R"(","userInfo":{}}})");
  }
}

TEST_F(SystemChannelTest, OnlyTheLastFinishedCallsKeepTheirProgress) {
  fp::SystemChannelSettings settings;
  // Keeps the progress of the three most recently finished calls.
  settings.keptFinishedProgress = 3;
  script = [](ScriptedExtension& e) {
    e.onItem = [](auto&, auto&, fp::ItemCompletion done) {
      done(nullptr, fp::makeError(fp::ErrorCode::noSuchItem));
      // Each call finishes before it returns its progress of 7 units.
      return platform::Progress(7);
    };
  };
  start(settings);
  init();
  // Waiting for each answer before the next call makes the calls finish in order, ids 2 to 6.
  for (int n = 0; n < 5; ++n) next(call("item", R"("identifier":"a",)" + kRequest));  // ids 2..6
  // Targets 2 and 3 are answered with code 10, and 4 to 6 still answer. The progress calls in this
  // loop must not push out targets 4 to 6, as the expectation requires.
  for (int target = 2; target <= 6; ++target) {
    const auto line = answer("progress", R"("target":)" + std::to_string(target));
    EXPECT_EQ(line.find(R"("code":10,)") != std::string::npos, target < 4) << line;
  }
}

TEST_F(SystemChannelTest, ASlowCallDoesNotHoldUpTheLinesBehindIt) {
  Gate gate;
  script = [&](ScriptedExtension& e) {
    e.onItem = [&](const fp::ItemIdentifier& identifier, auto&, fp::ItemCompletion done) {
      // The slow calls block before answering, so each holds one of the call threads.
      if (identifier == "slow") gate.pass();  // as a large copy would, before returning
      done(makeItem(identifier), std::nullopt);
      return platform::Progress();
    };
  };
  fp::SystemChannelSettings settings;
  // Three slow calls take three of the four threads. The twenty quick calls then pass one at a
  // time through the fourth.
  settings.maxCallThreads = 4;
  start(settings);
  init();
  std::vector<std::int64_t> slow;
  for (int n = 0; n < 3; ++n) slow.push_back(call("item", R"("identifier":"slow",)" + kRequest));
  for (int n = 0; n < 20; ++n) {
    // `answer` waits for each quick answer before the next call, so each must finish while the
    // slow calls are still blocked.
    EXPECT_NE(answer("item", R"("identifier":"quick",)" + kRequest).find("quick"),
              std::string::npos);
  }
  gate.open();
  // Once the gate opens, each slow call is answered under its own id.
  for (auto id : slow) EXPECT_NE(next(id).find("slow.txt"), std::string::npos);
}

TEST_F(SystemChannelTest, ReadingWaitsWhileTheCallsInFlightAreAtTheirBound) {
  std::mutex heldMutex;
  std::condition_variable arrived;
  std::vector<fp::ItemCompletion> held;
  script = [&](ScriptedExtension& e) {
    e.onItem = [&](auto&, auto&, fp::ItemCompletion done) {
      {
        std::lock_guard lock(heldMutex);
        // Keeping the completion leaves the call unanswered, so it stays in flight until the test
        // calls it.
        held.push_back(std::move(done));
      }
      arrived.notify_all();
      return platform::Progress();
    };
  };
  auto heldCount = [&] {
    std::lock_guard lock(heldMutex);
    return held.size();
  };
  auto waitForHeld = [&](std::size_t count) {
    std::unique_lock lock(heldMutex);
    return arrived.wait_for(lock, kWait, [&] { return held.size() >= count; });
  };
  fp::SystemChannelSettings settings;
  // With init answered, three calls fill the bound; of the five item calls written, two stay in
  // the input unread.
  settings.maxCallsInFlight = 3;  // the init call's place is back once it is answered
  start(settings);
  init();
  std::vector<std::int64_t> ids;
  for (int n = 0; n < 5; ++n) ids.push_back(call("item", R"("identifier":"a",)" + kRequest));
  // Waits until three calls have reached the extension.
  ASSERT_TRUE(waitForHeld(3));
  std::this_thread::sleep_for(100ms);  // shows that the fourth call is not read
  EXPECT_EQ(heldCount(), 3u);
  // An answer frees a place: the next call comes in.
  fp::ItemCompletion first;
  {
    std::lock_guard lock(heldMutex);
    first = held[0];
  }
  // Answering the first held call frees a place, so the fourth call comes in.
  first(makeItem("a"), std::nullopt);
  EXPECT_NE(next(ids[0]).find(R"("item":)"), std::string::npos);
  ASSERT_TRUE(waitForHeld(4));
  // The system hangs up while the bound holds: reading ends without the fifth call.
  endInput();
  // `serve` returns at the end of the input while the bound still holds, so the fifth call is
  // never read.
  server.join();
  EXPECT_EQ(heldCount(), 4u);
  // The end of the input invalidates the extension although three calls are still open.
  EXPECT_EQ(extension()->invalidations, 1);
  std::vector<fp::ItemCompletion> rest;
  {
    std::lock_guard lock(heldMutex);
    rest.assign(held.begin() + 1, held.end());
  }
  // Answers the calls still open. TearDown resets the channel, and that waits for calls under way.
  for (auto& done : rest) done(nullptr, fp::makeError(fp::ErrorCode::noSuchItem));
}

TEST_F(SystemChannelTest, TheEndOfTheInputDoesNotWaitForCallsInFlight) {
  std::mutex heldMutex;
  fp::ItemCompletion held;
  script = [&](ScriptedExtension& e) {
    e.onItem = [&](auto&, auto&, fp::ItemCompletion done) {
      std::lock_guard lock(heldMutex);
      // Holding the completion keeps the call open past the end of the input.
      held = std::move(done);
      return platform::Progress();
    };
  };
  start();
  init();
  const auto id = call("item", R"("identifier":"a",)" + kRequest);
  // No answer yet, because the completion is only held.
  EXPECT_FALSE(output->nextLine(id, 100ms));
  endInput();
  // `serve` returned while the call was still open.
  server.join();  // serve returned with the call still open
  EXPECT_EQ(extension()->invalidations, 1);
  // A late answer still arrives, once.
  fp::ItemCompletion done;
  {
    std::lock_guard lock(heldMutex);
    done = std::move(held);
  }
  ASSERT_TRUE(done);
  // The answer given after `serve` returned is still written, and read under the call's id.
  done(makeItem("a"), std::nullopt);
  EXPECT_EQ(next(id).rfind(idPrefix(id) + R"("item":)", 0), 0u);
}

// A read that fails for another reason than the end (EIO: a terminal whose other side has
// closed) ends the reading as the end does, and the log says what failed.
TEST_F(SystemChannelTest, AFailedReadOfTheInputEndsItAndIsLoggedAsWhatItIs) {
  // A pseudo-terminal: the channel reads the controlling side, and the test writes to the other
  // side and closes it through `endInput`.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  char name[128];
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  ASSERT_EQ(::ptsname_r(terminal, name, sizeof name), 0);
  const int otherSide = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(otherSide, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(otherSide, &raw), 0);
  ::cfmakeraw(&raw);  // lines go through as written
  // Raw mode keeps the line discipline from echoing or editing the bytes, so each line arrives as
  // written.
  ASSERT_EQ(::tcsetattr(otherSide, TCSANOW, &raw), 0);
  // Here `terminal` is what the channel reads and `otherSide` is what the test writes. TearDown
  // closes both, through `channelInput` and `input`.
  start(terminal, otherSide);
  init();
  endInput();
  server.join();
  // The failed read ends the channel as the end of the input does, with one invalidation.
  EXPECT_EQ(extension()->invalidations, 1);
  const auto errors = logs.messages(platform::LogLevel::error);
  // Any error-level message containing the system's text for EIO passes.
  const auto text = platform::systemErrorText(EIO);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
    return m.find(text) != std::string::npos;
  })) << ::testing::PrintToString(errors);
}

TEST_F(SystemChannelTest, RefusedLinesAreAnsweredAndTheChannelGoesOn) {
  start();
  // These raw lines take no ids. Each is answered without one, in the order written: code 2, then
  // 1, then 3, then code 4 for the missing, string and fractional ids.
  writeLine("not json");
  writeLine("\xff\xfe");
  writeLine(R"([1,2])");
  writeLine(R"({"call":"init"})");
  writeLine(R"({"id":"7","call":"init"})");
  writeLine(R"({"id":1.5,"call":"init"})");
  EXPECT_NE(next(std::nullopt).find(R"("code":2,)"), std::string::npos);
  EXPECT_NE(next(std::nullopt).find(R"("code":1,)"), std::string::npos);
  EXPECT_NE(next(std::nullopt).find(R"("code":3,)"), std::string::npos);
  for (int n = 0; n < 3; ++n) EXPECT_NE(next(std::nullopt).find(R"("code":4,)"), std::string::npos);
  // Id 1 has not been used by any accepted line, so this unknown call is answered under id 1 with
  // code 6.
  writeLine(R"({"id":1,"call":"frobnicate"})");
  EXPECT_EQ(next(1), R"({"id":1,"error":{"domain":"SystemChannel","code":6,)"
                     R"("localizedDescription":"unknown call \"frobnicate\"","userInfo":{}}})");
  // The raw lines did not advance `nextId`, and id 1 is now used, so the next call starts at 2.
  nextId = 2;
  init();
  // An init with no members, while an extension lives, is refused for the missing domain, code 7,
  // and not as a second init.
  EXPECT_NE(
      answer("init", "").find(R"("code":7,"localizedDescription":"member \"domain\" is missing")"),
      std::string::npos);
  // No line without an id is left over.
  EXPECT_EQ(output->pendingLines(std::nullopt), 0u);
}

// Lines whose text holds what is not Unicode, as a peer writes them (JSON.stringify writes a
// lone surrogate as its escape): answered under the line's id whenever it can be read, with the
// fault that the text really has, and never made as calls.
TEST_F(SystemChannelTest, TextThatIsNotUnicodeIsRefusedUnderTheLinesId) {
  struct Row {
    const char* what;
    // A row with "@" has a readable id, so its answer must come under that id. A row without "@"
    // expects "id":null.
    std::string line;  // "@" stands for "id":<a new id>, and makes the id readable
    int code;          // 0: a call that the extension answers
    std::string description;
  };
  const std::string surrogate =
      R"(holds a string that is not valid Unicode (an unpaired surrogate))";
  // The rows show the order of checks. Invalid UTF-8 gives code 1 even when the line has a lone
  // surrogate, broken JSON or no id. A lone surrogate or an out-of-range number gives code 7
  // naming the member. Id faults give code 4.
  const std::vector<Row> rows = {
      {"a lone high surrogate", R"({@"call":"item","identifier":"\ud800",)" + kRequest + "}", 7,
       R"(member \"identifier\" )" + surrogate},
      {"a lone low surrogate", R"({@"call":"item","identifier":"a\uDC00b",)" + kRequest + "}", 7,
       R"(member \"identifier\" )" + surrogate},
      {"a reversed pair", R"({@"call":"item","identifier":"\udc00\ud800",)" + kRequest + "}", 7,
       R"(member \"identifier\" )" + surrogate},
      {"a high surrogate before another escape",
       R"({@"call":"item","identifier":"\ud800\u0041",)" + kRequest + "}", 7,
       R"(member \"identifier\" )" + surrogate},
      {"a lone surrogate deep in a member",
       R"({@"call":"item","identifier":"a","request":{"isSystemRequest":false,)"
       R"("isFileViewerRequest":false,"x":[{"\ud800":1}]}})",
       7, R"(member \"request\" )" + surrogate},
      {"a lone surrogate in a member name",
       R"({@"call":"item","identifier":"a","na\ud800me":1,)" + kRequest + "}", 7,
       "member \\\"na\xEF\xBF\xBDme\\\" has a name that is not valid Unicode (an unpaired "
       "surrogate)"},
      {"a number out of range",
       R"({@"call":"item","identifier":"a","size":1e400,)" + kRequest + "}", 7,
       R"(member \"size\" holds a number out of range)"},
      {"an integer out of range",
       R"({@"call":"item","identifier":"a","size":18446744073709551616,)" + kRequest + "}", 7,
       R"(member \"size\" holds a number out of range)"},
      {"an invalid byte in a string value",
       "{@\"call\":\"item\",\"identifier\":\"a\377b\"," + kRequest + "}", 1,
       "the line is not valid UTF-8"},
      {"an invalid byte in a member name",
       "{@\"call\":\"item\",\"identi\300\257fier\":\"a\"," + kRequest + "}", 1,
       "the line is not valid UTF-8"},
      {"an invalid byte outside any string",
       "{@\"call\":\"item\",\xff\"identifier\":\"a\"," + kRequest + "}", 1,
       "the line is not valid UTF-8"},
      {"an invalid byte and a lone surrogate",
       "{@\"call\":\"item\",\"identifier\":\"\\ud800\xed\xa0\x80\"," + kRequest + "}", 1,
       "the line is not valid UTF-8"},
      {"a surrogate pair", R"({@"call":"item","identifier":"\ud83d\ude00",)" + kRequest + "}", 0,
       "\xF0\x9F\x98\x80"},
      // The id cannot be read.
      {"a lone high surrogate without an id",
       R"({"call":"item","identifier":"\ud800",)" + kRequest + "}", 4, "the call has no id"},
      {"a lone low surrogate as the id", R"({"id":"\udc00","call":"item"})", 4,
       "the id is not a signed 64-bit integer"},
      {"a reversed pair in no object", R"(["\udc00\ud800"])", 3, "the line is not a JSON object"},
      {"a lone surrogate in a line that is not JSON",
       R"({"id":9,"call":"item","identifier":"\ud800",})", 2, "the line is not one JSON text"},
      {"an id out of range", R"({"id":1e400,"call":"item"})", 4,
       "the id is not a signed 64-bit integer"},
      {"an integer id out of range", R"({"id":-9223372036854775809,"call":"item"})", 4,
       "the id is not a signed 64-bit integer"},
      {"an invalid byte in a string without an id",
       "{\"call\":\"item\",\"identifier\":\"\xff\"," + kRequest + "}", 1,
       "the line is not valid UTF-8"},
      {"an invalid byte in the id's name", "{\"i\377d\":5,\"call\":\"item\"}", 1,
       "the line is not valid UTF-8"},
      {"an invalid byte in a line that is not JSON otherwise",
       "{\"id\":9,\"call\":\"item\",\"identifier\":\"\xff\",}", 1, "the line is not valid UTF-8"},
      {"an invalid byte in a line with an unclosed string",
       "{\"id\":9,\"call\":\"item\xff\",\"identifier\":\"a}", 1, "the line is not valid UTF-8"},
      {"an invalid byte inside the id", "{\"id\":5\3776,\"call\":\"item\"}", 1,
       "the line is not valid UTF-8"},
  };
  std::atomic<int> made{0};
  script = [&](ScriptedExtension& e) {
    e.onItem = [&](const fp::ItemIdentifier& identifier, auto&, fp::ItemCompletion done) {
      ++made;
      done(makeItem(identifier), std::nullopt);
      return platform::Progress();
    };
  };
  start();
  init();
  int calls = 0;
  // The first refused row with a readable id. Its id is sent again at the end to show that a
  // refused line uses up its id.
  std::int64_t firstRefused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string line = row.line;
    std::optional<std::int64_t> id;
    if (const auto at = line.find('@'); at != std::string::npos) {
      id = nextId++;
      // Replaces the "@" with the id and its comma. For example, with `nextId` at 2, {@"call":…
      // becomes {"id":2,"call":….
      line.replace(at, 1, R"("id":)" + std::to_string(*id) + ",");
      if (row.code != 0 && firstRefused == 0) firstRefused = *id;
    }
    writeLine(line);
    if (row.code == 0) {
      ++calls;
      const auto answer = next(id);
      // A code-0 row must become an item call. Its description holds the identifier text the
      // extension gets back, so the unpaired-surrogate check does not refuse a valid pair.
      EXPECT_EQ(
          answer.rfind(idPrefix(*id) + R"("item":{"itemIdentifier":")" + row.description + '"', 0),
          0u)
          << answer;
      continue;
    }
    // Refusals are written in the order of the lines: once the next line's is there, this
    // line's answer is too, under its id or without one, and nothing else came.
    ASSERT_NE(answer("frobnicate").find(R"("code":6,)"), std::string::npos);
    std::vector<std::string> answers;
    if (id) {
      // A zero time-out only drains lines already collected: at most one under the row's id, then
      // any without an id.
      if (auto got = output->nextLine(id, 0ms)) answers.push_back(*got);
    }
    while (auto got = output->nextLine(std::nullopt, 0ms)) answers.push_back(*got);
    // Exactly one answer per refused row, under the row's id or null, with the row's code and
    // description.
    EXPECT_EQ(answers,
              std::vector<std::string>{R"({"id":)" + (id ? std::to_string(*id) : "null") +
                                       R"(,"error":{"domain":"SystemChannel","code":)" +
                                       std::to_string(row.code) + R"(,"localizedDescription":")" +
                                       row.description + R"(","userInfo":{}}})"});
  }
  // A refused line's id is used up, as a call's is; and no line without an id was left over.
  writeLine(R"({"id":)" + std::to_string(firstRefused) + R"(,"call":"item","identifier":"a",)" +
            kRequest + "}");
  // Code 5: the reused id is refused, not made into a call.
  EXPECT_NE(next(firstRefused).find(R"("code":5,)"), std::string::npos);
  // Only the code-0 rows reached the extension; no refused line was made into a call.
  EXPECT_EQ(made, calls);
  EXPECT_EQ(output->pendingLines(std::nullopt), 0u);
}

// While the system does not read, the answers that wait to be written are bound by what they
// hold (here, by the items of each listing), not only by their count: the extension's threads
// that answer wait beyond the bound. Once the system reads, every listing comes whole.
TEST_F(SystemChannelTest, AnswersWaitingForAnUnreadOutputAreBoundByTheBytesOfTheirItems) {
  constexpr int kListings = 8;
  constexpr int kItems = 100;
  // A 1000-byte name per item, 100 items per listing, gives over 100 kB per didEnumerateItems
  // line.
  const std::string longName(1000, 'n');
  std::mutex listedMutex;
  std::condition_variable changed;
  int listed = 0;
  auto enumerator = std::make_shared<ScriptedEnumerator>();
  enumerator->onItems = [&](std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
    fp::Items items;
    for (int n = 0; n < kItems; ++n) {
      auto item = makeItem(std::to_string(n));
      item->name = longName;
      items.push_back(std::move(item));
    }
    observer->didEnumerateItems(std::move(items));  // over 100 kB of items, and of text
    {
      std::lock_guard lock(listedMutex);
      ++listed;
    }
    changed.notify_all();
    observer->finishEnumeratingUpToPage(std::nullopt);
  };
  script = [&](ScriptedExtension& e) {
    e.onEnumerator = [&](auto&, auto&) { return std::shared_ptr<fp::Enumerator>(enumerator); };
  };
  fp::SystemChannelSettings settings;
  // A 256 KiB queue bound against listings of over 100 kB each.
  settings.maxQueuedOutputBytes = 256 << 10;  // two listings do not fit
  settings.maxCallThreads = kListings;        // every listing is answered at once
  // Nothing reads the output until `readOutput`, beyond the manual reads below.
  outputUnread = true;
  start(settings);
  // No `init` helper here: its answer is read by hand below, because ChannelOutput does not exist
  // yet.
  call("init", R"("domain":{"identifier":"d","displayName":"D"})");
  call("enumerator", R"("container":"c",)" + kRequest);
  // The system reads these two answers, then nothing.
  std::string first;
  // Reads only until two newlines arrive. If anything after the first two answers had been written
  // by then, it would be in `first` and fail the comparison.
  while (std::count(first.begin(), first.end(), '\n') < 2) {
    char buffer[256];
    const ssize_t count = ::read(unreadOutput, buffer, sizeof buffer);
    ASSERT_GT(count, 0);
    first.append(buffer, static_cast<std::size_t>(count));
  }
  ASSERT_EQ(first, R"({"id":1,"done":true})"
                   "\n"
                   R"({"id":2,"enumerator":1})"
                   "\n");
  std::vector<std::int64_t> ids;
  // All eight listings are written at once; `maxCallThreads` lets each run without waiting for a
  // thread.
  for (int n = 0; n < kListings; ++n) ids.push_back(call("enumerateItems", R"("enumerator":1)"));
  {
    std::unique_lock lock(listedMutex);
    // At least one listing must get its items into the queue.
    EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return listed >= 1; }));
    // Shows that the other listings wait: one is taken, and one more at most.
    EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return listed > 2; }));
  }
  // Once the output is read, the queued answers drain and the waiting listings go on.
  readOutput();
  for (auto id : ids) {
    const auto lines = output->enumeration(id, kWait);
    // Each listing yields exactly two lines: the items, compared with itself here and checked by
    // prefix below, and the finish.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         lines.empty() ? "" : lines[0],
                         idPrefix(id) + R"("event":"finishEnumeratingUpToPage","page":null})"}));
    EXPECT_TRUE(!lines.empty() &&
                lines[0].starts_with(idPrefix(id) + R"("event":"didEnumerateItems","items":[)"))
        << id;
  }
}

TEST_F(SystemChannelTest, ManyWritersNeverInterleaveTheirLines) {
  script = [](ScriptedExtension& e) {
    e.onItem = [](const fp::ItemIdentifier& identifier, auto&, fp::ItemCompletion done) {
      // Answer from a thread of the extension's own, as a connection queue would.
      std::thread([identifier, done = std::move(done)] {
        auto item = makeItem(identifier);
        // A 20000-byte name makes each line far longer than the pipe's atomic-write size, so whole
        // lines depend on the channel's own writing and not on the pipe.
        item->name = std::string(20000, 'n');
        done(item, std::nullopt);
      }).detach();
      return platform::Progress();
    };
  };
  start();
  init();
  std::vector<std::int64_t> ids;
  // 200 answers written from 200 threads at about the same time.
  for (int n = 0; n < 200; ++n) ids.push_back(call("item", R"("identifier":"a",)" + kRequest));
  // The expected end of every line: the long name, then the item's and the line's closing braces.
  const std::string name = std::string(20000, 'n') + R"("}})";
  for (auto id : ids) {
    const auto line = next(id);
    EXPECT_EQ(line.rfind(idPrefix(id) + R"("item":)", 0), 0u) << line.substr(0, 80);
    // `rfind` finds the last occurrence of the name. Its distance from the end must equal its
    // size, so the line ends with it. Together with the prefix check, each line holds one answer
    // whole.
    EXPECT_EQ(line.size() - line.rfind(name), name.size()) << line.substr(0, 80);
  }
}

}  // namespace
