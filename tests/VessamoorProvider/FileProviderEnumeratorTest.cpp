// The enumerator end to end: the real client and transport over a real Unix-domain socket to a
// fake host app, the real state files in a temporary app group container, and observers that
// fail the test on any sequence, thread or count other than the contract's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "macos/VessamoorProvider/FileProviderEnumerator.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "platform/bundle/Bundle.h"
#include "platform/digest/Digest.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fileprovider/Errors.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "platform/json/JsonWriter.h"
#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/EnumerationProbe.h"
#include "tests/VessamoorProvider/fakes/ExtensionFixture.h"
#include "tests/VessamoorProvider/fakes/OversizedStateFiles.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::Delivery;
using testsupport::describe;
using testsupport::FakeHostApp;
using testsupport::faultReply;
using testsupport::hex;
using testsupport::parseRequest;
using testsupport::RequestLine;
using testsupport::resultReply;
using Lines = std::vector<std::string>;

const std::string kRoot = fp::kRootContainerItemIdentifier;
const std::string kWorkingSet = fp::kWorkingSetContainerItemIdentifier;
const std::string kTrash = fp::kTrashContainerItemIdentifier;

// The "listItems" result holding one file per identifier, named after it, under `parent`.
std::string listing(const std::vector<std::string>& identifiers,
                    const std::string& parent = "root") {
  platform::JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const auto& identifier : identifiers) {
    w.beginObject();
    w.key("identifier").string(identifier);
    w.key("parentIdentifier").string(parent);
    w.key("filename").string("file " + identifier);
    w.endObject();
  }
  w.endArray().endObject();
  return *w.take();
}

std::string errorText(fp::ErrorCode code) {
  return "error NSFileProviderErrorDomain " + std::to_string(static_cast<std::int64_t>(code));
}

std::string finishAt(const fp::Bytes& anchor) {
  return "finish anchor " + hex(anchor) + " more false";
}

std::string digestHex(std::string_view text) {
  const auto digest = platform::sha256(text);
  return hex(fp::Bytes(digest.begin(), digest.end()));
}

using testsupport::readFile;

// Stores a listing of `ids` for `container` as a change set would; its anchor.
fp::SyncAnchor store(const std::string& container, const std::vector<std::string>& ids) {
  std::vector<RemoteItem> items;
  for (const auto& id : ids) {
    RemoteItem& item = items.emplace_back();
    item.identifier = id;
    item.filename = id;
  }
  return storeEnumeration(encodeEnumeration(items), container);
}

// "didUpdate [a,b]" for the items of `ids`.
std::string updated(const std::vector<std::string>& ids) {
  std::string text = "didUpdate [";
  for (const auto& id : ids) text += (text.back() == '[' ? "" : ",") + id;
  return text + "]";
}

// A host app that answers every request with what `answer` gives for it and keeps every request.
class RecordingHost {
 public:
  RecordingHost(const std::filesystem::path& socketPath,
                std::function<std::string(const RequestLine&)> answer)
      : answer_(std::move(answer)), app_(socketPath) {
    app_.answerWith([this](const std::string& line) {
      RequestLine request = parseRequest(line);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      return std::vector<std::string>{answer_(request)};
    });
  }
  std::vector<RequestLine> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::function<std::string(const RequestLine&)> answer_;
  mutable std::mutex mutex_;
  std::vector<RequestLine> requests_;
  FakeHostApp app_;  // last: its serving thread stops before the members above go
};

class FileProviderEnumeratorTest : public ::testing::Test {
 protected:
  FileProviderEnumeratorTest() {
    settings.launchDeadline = std::chrono::milliseconds(300);
    settings.pollInterval = std::chrono::milliseconds(50);
    auto sink = reports;
    auto lock = reportsMutex;
    settings.report = [sink, lock](std::string_view message) {
      std::lock_guard guard(*lock);
      sink->emplace_back(message);
    };
    std::filesystem::create_directories(container());
  }

  void TearDown() override {
    // Every listing still waiting ends now, with hostNotConnected: each sequence must end.
    client_.reset();
    host_.reset();
    for (const auto& fault : probe.faults()) ADD_FAILURE() << fault;
    platform::Bundle::setMainBundlePathForTesting({});
  }

  BackendClient& client() {
    if (!client_) client_ = std::make_unique<BackendClient>(settings);
    return *client_;
  }

  std::unique_ptr<FileProviderEnumerator> enumerator(const std::string& container,
                                                     bool mayLaunchHostApp = false) {
    return std::make_unique<FileProviderEnumerator>(container, mayLaunchHostApp, client());
  }

  // A host app that answers every "listItems" with `answer`'s reply line.
  RecordingHost& serve(std::function<std::string(const RequestLine&)> answer) {
    host_ = std::make_unique<RecordingHost>(socketPath(), std::move(answer));
    return *host_;
  }
  // A host app whose listing of every container holds these identifiers.
  RecordingHost& serveListing(const std::vector<std::string>& identifiers) {
    return serve(
        [identifiers](const RequestLine& r) { return resultReply(r.id, listing(identifiers)); });
  }
  std::vector<RequestLine> requests() const {
    return host_ ? host_->requests() : std::vector<RequestLine>{};
  }

  // Lays out a host app bundle without an executable, around the extension's bundle: a launch
  // is attempted (and logged) but fails at once.
  void layOutHostAppThatCannotStart() {
    auto app = tmp / "Vessamoor.app";
    testsupport::writeInfoPlist(app, "<key>CFBundleExecutable</key><string>Vessamoor</string>\n");
    platform::Bundle::setMainBundlePathForTesting(app / "Contents" / "PlugIns" /
                                                  "VessamoorProvider.appex");
  }

  std::filesystem::path container() const { return root / kAppGroupIdentifier; }
  std::filesystem::path socketPath() const { return testsupport::hostSocketPath(root); }
  std::filesystem::path stateFolder() const { return container() / "EnumerationState"; }
  std::filesystem::path stateFile(const std::string& identifier) const {
    return stateFolder() / (hexadecimalDigest(identifier) + ".json");
  }
  // Messages at `level` that start with `prefix`.
  Lines logged(LogLevel level, const std::string& prefix = "") const {
    Lines found;
    for (auto& message : logs.messages(level)) {
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }
  bool waitForLogged(LogLevel level, const std::string& prefix) const {
    return logs.waitForMessages(level, prefix, 1, 10s);
  }
  Lines described(const std::string& name) {
    auto events = probe.waitFor(name);
    if (!events) return {name + " did not end"};
    return describe(*events);
  }
  Lines reported() const {
    std::lock_guard guard(*reportsMutex);
    return *reports;
  }

  testsupport::TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  testsupport::ScopedEnv containersDir{"APP_GROUP_CONTAINERS_DIR", root.string()};
  testsupport::ScopedLogCapture logs;
  std::shared_ptr<std::mutex> reportsMutex = std::make_shared<std::mutex>();
  std::shared_ptr<Lines> reports = std::make_shared<Lines>();
  BackendTransport::Settings settings;
  testsupport::EnumerationProbe probe;  // outlives the client, whose listings call into it

 private:
  std::unique_ptr<RecordingHost> host_;
  std::unique_ptr<BackendClient> client_;
};

TEST_F(FileProviderEnumeratorTest, ItemsOfEachKindOfContainerComeFromItsOwnRequest) {
  serve([](const RequestLine& r) { return resultReply(r.id, listing({"b", "a", "c/1"})); });
  struct Case {
    std::string container;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {kRoot, {{"parentIdentifier", R"("root")"}}},
      {"Projects/Area 1", {{"parentIdentifier", R"("Projects/Area 1")"}}},
      {kWorkingSet, {{"workingSet", "true"}}},
  };
  for (const auto& c : cases) {
    logs.clear();
    const std::size_t before = requests().size();
    // Whatever page is asked for, the whole container is answered and no next page named.
    for (const auto& page : {fp::Page{}, fp::bytesOf("page 2")}) {
      const std::string name = c.container + " " + hex(page);
      enumerator(c.container)->enumerateItems(probe.enumerationObserver(name), page);
      EXPECT_EQ(described(name), (Lines{"didEnumerateItems [b,a,c/1]", "finish page none"}))
          << name;
    }
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 2) << c.container;
    EXPECT_EQ(sent[before].method, "listItems");
    EXPECT_EQ(sent[before].params, c.params) << c.container;
    EXPECT_EQ(logged(LogLevel::info, "enumerateItems"),
              (Lines{"enumerateItems for " + c.container, "enumerateItems for " + c.container}));
  }
  // The items are the host app's, wrapped: a parent of "root" is the root container.
  auto events = probe.waitFor(kRoot + " ");
  ASSERT_TRUE(events);
  const auto& item = *events->at(0).items.at(0);
  EXPECT_EQ(item.itemIdentifier(), "b");
  EXPECT_EQ(item.parentItemIdentifier(), kRoot);
  EXPECT_EQ(item.filename(), "file b");
  // Listing items keeps no state.
  EXPECT_FALSE(std::filesystem::exists(stateFolder()));
}

TEST_F(FileProviderEnumeratorTest, EmptyListingIsEnumeratedAsSuch) {
  serveListing({});
  enumerator("folder")->enumerateItems(probe.enumerationObserver("empty"), {});
  EXPECT_EQ(described("empty"), (Lines{"didEnumerateItems []", "finish page none"}));
}

TEST_F(FileProviderEnumeratorTest, ListingFailuresReachTheSystemMapped) {
  struct Case {
    std::string name;
    std::optional<int> fault;  // none: a result that does not decode
    std::string error;
    std::string description;
  };
  const Case cases[] = {
      {"not found", -32001, errorText(fp::ErrorCode::noSuchItem), "3"},
      {"not signed in", -32003, errorText(fp::ErrorCode::notAuthenticated), "5"},
      {"unreadable", std::nullopt, errorText(fp::ErrorCode::cannotSynchronize), "0"},
  };
  std::map<std::string, const Case*> byFolder;
  for (const auto& c : cases) byFolder['"' + c.name + '"'] = &c;
  serve([&byFolder](const RequestLine& r) {
    const Case& c = *byFolder.at(r.params.at("parentIdentifier"));
    return c.fault ? faultReply(r.id, *c.fault) : resultReply(r.id, R"({"items":5})");
  });
  for (const auto& c : cases) {
    const auto anchor = store(c.name, {"kept"});
    const std::string stateText = readFile(stateFile(c.name));
    logs.clear();
    auto e = enumerator(c.name);
    e->enumerateItems(probe.enumerationObserver(c.name + " items"), {});
    EXPECT_EQ(described(c.name + " items"), Lines{c.error}) << c.name;
    e->enumerateChanges(probe.changeObserver(c.name + " changes"), anchor);
    EXPECT_EQ(described(c.name + " changes"), Lines{c.error}) << c.name;
    e->currentSyncAnchor(probe.anchorHandler(c.name + " anchor"));
    EXPECT_EQ(described(c.name + " anchor"), Lines{"anchor none"}) << c.name;
    EXPECT_EQ(logged(LogLevel::error, "currentSyncAnchor"),
              Lines{"currentSyncAnchor failed: The operation couldn\u2019t be completed. "
                    "(VessamoorProvider.BackendError error " +
                    c.description + ".)"})
        << c.name;
    // A failed listing changes no state.
    EXPECT_EQ(readFile(stateFile(c.name)), stateText) << c.name;
  }
}

TEST_F(FileProviderEnumeratorTest, TrashIsNotListedForItemsOrChanges) {
  auto& host = serveListing({"t1", "t2"});
  auto trash = enumerator(kTrash, true);
  trash->enumerateItems(probe.enumerationObserver("items", Delivery::callingThread), {});
  EXPECT_TRUE(probe.ended("items"));  // before the call returned
  EXPECT_EQ(described("items"), Lines{"finish page none"});

  // Any anchor, even one never handed out, comes back as it is.
  const auto anchor = fp::bytesOf("never handed out");
  trash->enumerateChanges(probe.changeObserver("changes", Delivery::callingThread), anchor);
  EXPECT_TRUE(probe.ended("changes"));
  EXPECT_EQ(described("changes"), Lines{finishAt(anchor)});
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(stateFolder()));
  EXPECT_EQ(logs.messages(),
            (Lines{"enumerateItems for " + kTrash, "enumerateChanges for " + kTrash}));

  // Its anchor is listed like any folder's, under the trash identifier's own text.
  trash->currentSyncAnchor(probe.anchorHandler("anchor"));
  EXPECT_EQ(described("anchor"), Lines{"anchor " + digestHex("t1\nt2")});
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].params,
            (std::map<std::string, std::string>{{"parentIdentifier", '"' + kTrash + '"'}}));
  EXPECT_EQ(readEnumerationState(stateFile(kTrash))->identifiers, (Lines{"t1", "t2"}));
}

TEST_F(FileProviderEnumeratorTest, OnlyItemsOfAContainerOtherThanTheWorkingSetStartTheHostApp) {
  layOutHostAppThatCannotStart();
  const std::string unreachable = errorText(fp::ErrorCode::serverUnreachable);
  const auto anchor = store("folder", {"a"});

  enumerator(kWorkingSet, true)->enumerateItems(probe.enumerationObserver("working set"), {});
  EXPECT_EQ(described("working set"), Lines{unreachable});
  auto folder = enumerator("folder", true);
  folder->enumerateChanges(probe.changeObserver("changes"), anchor);
  EXPECT_EQ(described("changes"), Lines{unreachable});
  folder->currentSyncAnchor(probe.anchorHandler("anchor"));
  EXPECT_EQ(described("anchor"), Lines{"anchor none"});
  EXPECT_EQ(logged(LogLevel::error, "currentSyncAnchor"),
            Lines{"currentSyncAnchor failed: The operation couldn\u2019t be completed. "
                  "(VessamoorProvider.BackendError error 1.)"});
  EXPECT_TRUE(logged(LogLevel::defaultLevel, "launching").empty());

  // The same enumerator's items do start it.
  folder->enumerateItems(probe.enumerationObserver("items"), {});
  EXPECT_EQ(described("items"), Lines{unreachable});
  EXPECT_EQ(logged(LogLevel::defaultLevel, "launching the host app at ").size(), 1u);
  EXPECT_TRUE(waitForLogged(LogLevel::error, "launching the host app failed: "));
}

TEST_F(FileProviderEnumeratorTest, ChangesAreWorkedOutAgainstTheStoredIdentifiers) {
  struct Case {
    std::string name;
    std::vector<std::string> stored, listed;
    Lines deletions;  // empty: no deletion call
  };
  // Many gone, each stored twice: the set of what was reported grows as it fills.
  std::vector<std::string> many;
  std::string manyGone;
  for (int i = 0; i < 300; ++i) many.push_back("item " + std::to_string(1000 + i));
  for (int i = 1; i < 300; ++i) manyGone += (i > 1 ? "," : "") + many[static_cast<std::size_t>(i)];
  many.insert(many.end(), many.begin(), many.end());
  // Thousands of identifiers, some gone and some new.
  std::vector<std::string> bigListed;
  for (int i = 0; i < 5000; ++i) bigListed.push_back("big/" + std::to_string(i));
  std::vector<std::string> bigStored(bigListed.begin() + 2, bigListed.end());
  bigStored.insert(bigStored.begin() + 100, {"gone/1", "gone/2"});
  const Case cases[] = {
      {"many gone", many, {"item 1000"}, {"didDelete [" + manyGone + "]"}},
      {"big, some gone and some new", bigStored, bigListed, {"didDelete [gone/1,gone/2]"}},
      {"unchanged, in another order", {"a", "b"}, {"b", "a"}, {}},
      {"gone and new", {"a", "b", "c", "c"}, {"d", "a"}, {"didDelete [b,c]"}},
      {"everything gone", {"a", "b"}, {}, {"didDelete [a,b]"}},
      {"a repeated identifier", {"a", "x"}, {"a", "b", "a"}, {"didDelete [x]"}},
      {"from nothing", {}, {"a"}, {}},
  };
  std::map<std::string, const Case*> byFolder;
  for (const auto& c : cases) byFolder['"' + c.name + '"'] = &c;
  serve([&byFolder](const RequestLine& r) {
    return resultReply(r.id, listing(byFolder.at(r.params.at("parentIdentifier"))->listed));
  });
  for (const auto& c : cases) {
    const auto anchor = store(c.name, c.stored);
    logs.clear();
    auto e = enumerator(c.name);
    e->enumerateChanges(probe.changeObserver(c.name), anchor);
    const std::string updatedItems = updated(c.listed);
    const auto newAnchor = syncAnchorData(c.listed);
    Lines expected = c.deletions;
    expected.push_back(updatedItems);
    expected.push_back(finishAt(newAnchor));
    EXPECT_EQ(described(c.name), expected) << c.name;
    EXPECT_EQ(logged(LogLevel::info, "enumerate"), Lines{"enumerateChanges for " + c.name})
        << c.name;
    EXPECT_TRUE(logs.messages(LogLevel::error).empty()) << c.name;
    // The listing is stored as it came, repeats kept.
    EXPECT_EQ(readEnumerationState(stateFile(c.name)), (EnumerationState{newAnchor, c.listed}))
        << c.name;

    // From the new anchor the changes go on; the old one holds only while membership did.
    e->enumerateChanges(probe.changeObserver(c.name + " again"), newAnchor);
    EXPECT_EQ(described(c.name + " again"), (Lines{updatedItems, finishAt(newAnchor)})) << c.name;
    const bool same = anchor == newAnchor;
    e->enumerateChanges(probe.changeObserver(c.name + " old", same ? Delivery::connectionQueue
                                                                   : Delivery::callingThread),
                        anchor);
    const Lines fromOld = same ? Lines{updatedItems, finishAt(newAnchor)}
                               : Lines{errorText(fp::ErrorCode::syncAnchorExpired)};
    EXPECT_EQ(described(c.name + " old"), fromOld) << c.name;
  }
  EXPECT_EQ(digestHex(""), hex(syncAnchorData({})));  // "everything gone" ends at the empty digest
}

TEST_F(FileProviderEnumeratorTest, AnAnchorThatNoStoredStateVouchesForHasExpired) {
  auto& host = serveListing({"a"});
  const auto anchor = syncAnchorData({"a"});
  const std::string goodText = *encodeEnumerationState({anchor, {"a"}});
  struct Case {
    std::string name;
    std::optional<std::string> fileText;  // none: no file
  };
  const std::string b64 = platform::base64Encode(anchor);
  const Case cases[] = {
      {"no state file", std::nullopt},
      {"another anchor stored", *encodeEnumerationState({syncAnchorData({"b"}), {"b"}})},
      {"anchor not base64", R"({"anchor":"@@@@","identifiers":["a"]})"},
      {"no identifiers", R"({"anchor":")" + b64 + R"("})"},
      {"not JSON", goodText.substr(0, goodText.size() - 1)},
      {"a directory", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.fileText) testsupport::writeFile(stateFile(c.name), *c.fileText);
    if (c.name == "a directory") std::filesystem::create_directories(stateFile(c.name));
    logs.clear();
    enumerator(c.name)->enumerateChanges(probe.changeObserver(c.name, Delivery::callingThread),
                                         anchor);
    EXPECT_TRUE(probe.ended(c.name)) << c.name;  // before the call returned
    auto events = probe.waitFor(c.name);
    ASSERT_TRUE(events);
    EXPECT_EQ(describe(*events), Lines{errorText(fp::ErrorCode::syncAnchorExpired)}) << c.name;
    EXPECT_TRUE(events->at(0).error->userInfo().empty());
    EXPECT_EQ(logs.messages(LogLevel::info), (Lines{"enumerateChanges for " + c.name,
                                                    "no enumeration state for the anchor of " +
                                                        c.name + ", asking macOS to start over"}))
        << c.name;
  }
  EXPECT_TRUE(host.requests().empty());

  // A further member is no reason to refuse a state.
  testsupport::writeFile(stateFile("extra"),
                         R"({"note":"x","anchor":")" + b64 + R"(","identifiers":["a","z"]})");
  enumerator("extra")->enumerateChanges(probe.changeObserver("extra"), anchor);
  EXPECT_EQ(described("extra"), (Lines{"didDelete [z]", "didUpdate [a]", finishAt(anchor)}));
}

// An identifier may hold a line feed: the stored {"a\nb"} does not vouch for the anchor of
// {a, b}, whose change set would otherwise be worked out from it and never report a and b as
// deleted. Both ways round, and with empty identifiers.
TEST_F(FileProviderEnumeratorTest, StateOfOtherIdentifiersWithTheSameJoinedTextVouchesForNothing) {
  auto& host = serveListing({"x"});
  struct Case {
    std::string name;
    std::vector<std::string> stored, given;
  };
  const Case cases[] = {
      {"a line feed stored", {"a\nb"}, {"a", "b"}},
      {"a line feed given", {"a", "b"}, {"a\nb"}},
      {"empty identifiers stored", {"", ""}, {"\n"}},
  };
  for (const auto& c : cases) {
    store(c.name, c.stored);
    enumerator(c.name)->enumerateChanges(probe.changeObserver(c.name, Delivery::callingThread),
                                         syncAnchorData(c.given));
    EXPECT_EQ(described(c.name), Lines{errorText(fp::ErrorCode::syncAnchorExpired)}) << c.name;
  }
  EXPECT_TRUE(host.requests().empty());

  // The anchor stored with a line feed is good for its own change set.
  const std::string name = "from its own anchor";
  const auto anchor = store(name, {"a\nb", "x"});
  enumerator(name)->enumerateChanges(probe.changeObserver(name), anchor);
  EXPECT_EQ(described(name),
            (Lines{"didDelete [a\nb]", "didUpdate [x]", finishAt(syncAnchorData({"x"}))}));
}

// A FIFO in the state file's place holds no state. Its read runs on the system's calling
// thread, so an open that waited for a writer would hold that thread for good.
TEST_F(FileProviderEnumeratorTest, StateFileThatIsAFifoHoldsNoStateAndHoldsNothingUp) {
  auto& host = serveListing({"a"});
  std::filesystem::create_directories(stateFolder());
  const auto fifo = stateFile("folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto e = enumerator("folder");
  // Called on a thread of its own, so that a read that blocks fails the test, not hangs it.
  std::promise<void> observerMade;
  std::thread caller([&] {
    auto observer = probe.changeObserver("changes", Delivery::callingThread);
    observerMade.set_value();
    e->enumerateChanges(std::move(observer), syncAnchorData({"a"}));
  });
  observerMade.get_future().wait();
  const auto events = probe.waitFor("changes");
  // A writer at last (opening for both never blocks): a blocked open goes on, and the thread
  // can be joined.
  const platform::UniqueFd rescue(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  caller.join();
  ASSERT_TRUE(events) << "the read of the FIFO did not end";
  EXPECT_EQ(describe(*events), Lines{errorText(fp::ErrorCode::syncAnchorExpired)});
  EXPECT_EQ(logged(LogLevel::info, "no enumeration state"),
            Lines{"no enumeration state for the anchor of folder, asking macOS to start over"});
  EXPECT_TRUE(host.requests().empty());
}

// A state file larger than memory, or just past what is read, in the container's place (sparse:
// it takes no disk): the change set is answered with an expired anchor, as for no state, and
// the calls that follow go on: the next anchor replaces the file, and changes from it are
// worked out.
TEST_F(FileProviderEnumeratorTest, StateFileTooLargeToReadIsNoStateAndTheCallsGoOn) {
  auto& host = serveListing({"a"});
  const auto anchor = syncAnchorData({"a"});
  for (const auto& c : testsupport::kOversizedStateFiles) {
    testsupport::makeSparseFile(stateFile(c.name), c.bytes);
    auto e = enumerator(c.name);
    e->enumerateChanges(probe.changeObserver(c.name, Delivery::callingThread), anchor);
    EXPECT_EQ(described(c.name), Lines{errorText(fp::ErrorCode::syncAnchorExpired)}) << c.name;
    EXPECT_EQ(logged(LogLevel::info, "no enumeration state for the anchor of " + c.name).size(),
              1u);

    e->currentSyncAnchor(probe.anchorHandler(c.name + " anchor"));
    EXPECT_EQ(described(c.name + " anchor"), Lines{"anchor " + hex(anchor)}) << c.name;
    e->enumerateChanges(probe.changeObserver(c.name + " changes"), anchor);
    EXPECT_EQ(described(c.name + " changes"), (Lines{"didUpdate [a]", finishAt(anchor)})) << c.name;
  }
  EXPECT_EQ(host.requests().size(), 2 * std::size(testsupport::kOversizedStateFiles));
  EXPECT_TRUE(logs.messages(LogLevel::error).empty());
}

TEST_F(FileProviderEnumeratorTest, CurrentAnchorStoresTheListingUnderTheContainersOwnName) {
  auto& host = serveListing({"b", "a"});
  auto rootEnumerator = enumerator(kRoot);
  rootEnumerator->currentSyncAnchor(probe.anchorHandler("anchor"));
  EXPECT_EQ(described("anchor"), Lines{"anchor " + digestHex("a\nb")});
  EXPECT_EQ(host.requests().at(0).params.at("parentIdentifier"), R"("root")");
  EXPECT_EQ(readEnumerationState(stateFile(kRoot)),
            (EnumerationState{syncAnchorData({"a", "b"}), {"b", "a"}}));
  EXPECT_FALSE(std::filesystem::exists(stateFile("root")));
  EXPECT_TRUE(logs.messages(LogLevel::error).empty());

  // The anchor handed out is good for the next change set.
  rootEnumerator->enumerateChanges(probe.changeObserver("changes"), syncAnchorData({"a", "b"}));
  EXPECT_EQ(described("changes"), (Lines{"didUpdate [b,a]", finishAt(syncAnchorData({"a", "b"}))}));
}

TEST_F(FileProviderEnumeratorTest, AnchorThatCouldNotBeStoredIsHandedOutAndThenExpires) {
  serveListing({"a"});
  testsupport::writeFile(stateFolder(), "a file where the folder belongs");
  auto e = enumerator("folder");
  e->currentSyncAnchor(probe.anchorHandler("anchor"));
  EXPECT_EQ(described("anchor"), Lines{"anchor " + digestHex("a")});
  EXPECT_EQ(logged(LogLevel::error, "writing"),
            Lines{"writing the enumeration state failed: Not a directory"});
  e->enumerateChanges(probe.changeObserver("changes", Delivery::callingThread),
                      syncAnchorData({"a"}));
  EXPECT_EQ(described("changes"), Lines{errorText(fp::ErrorCode::syncAnchorExpired)});
}

TEST_F(FileProviderEnumeratorTest, OverlappingChangeSetsCompareWithTheSameStateAndLastOneStays) {
  FakeHostApp host(socketPath());
  const auto anchor = store("folder", {"a", "b"});
  auto e = enumerator("folder");
  e->enumerateChanges(probe.changeObserver("first"), anchor);
  e->enumerateChanges(probe.changeObserver("second"), anchor);
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  const auto lines = connection->readLines(2);
  ASSERT_EQ(lines.size(), 2u);
  const std::string first = parseRequest(lines[0]).id, second = parseRequest(lines[1]).id;

  // The second is answered first; the first, answered last, still compares with {a, b}.
  ASSERT_TRUE(connection->writeLine(resultReply(second, listing({"a"}))));
  EXPECT_EQ(described("second"),
            (Lines{"didDelete [b]", "didUpdate [a]", finishAt(syncAnchorData({"a"}))}));
  ASSERT_TRUE(connection->writeLine(resultReply(first, listing({"c"}))));
  EXPECT_EQ(described("first"),
            (Lines{"didDelete [a,b]", "didUpdate [c]", finishAt(syncAnchorData({"c"}))}));
  EXPECT_EQ(readEnumerationState(stateFile("folder")),
            (EnumerationState{syncAnchorData({"c"}), {"c"}}));
}

TEST_F(FileProviderEnumeratorTest, InvalidatingCancelsNothing) {
  FakeHostApp host(socketPath());
  auto e = enumerator("folder");
  e->enumerateItems(probe.enumerationObserver("items"), {});
  e->currentSyncAnchor(probe.anchorHandler("anchor"));
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  const auto lines = connection->readLines(2);
  ASSERT_EQ(lines.size(), 2u);

  e->invalidate();
  EXPECT_EQ(logs.messages(LogLevel::debug), Lines{"invalidate enumerator for folder"});
  // Not even the enumerator's end stops an answer under way.
  e.reset();
  EXPECT_FALSE(probe.ended("items"));
  for (const auto& line : lines) {
    ASSERT_TRUE(connection->writeLine(resultReply(parseRequest(line).id, listing({"x"}))));
  }
  EXPECT_EQ(described("items"), (Lines{"didEnumerateItems [x]", "finish page none"}));
  EXPECT_EQ(described("anchor"), Lines{"anchor " + digestHex("x")});
}

TEST_F(FileProviderEnumeratorTest, ContainerThatCannotBeSentIsAnsweredAtOnce) {
  // Not UTF-8: the client cannot encode the request and completes before returning.
  const std::string bad = "folder \xff";
  auto e = enumerator(bad);
  e->enumerateItems(probe.enumerationObserver("items", Delivery::callingThread), {});
  EXPECT_TRUE(probe.ended("items"));
  EXPECT_EQ(described("items"), Lines{errorText(fp::ErrorCode::cannotSynchronize)});
  e->currentSyncAnchor(probe.anchorHandler("anchor", Delivery::callingThread));
  EXPECT_EQ(described("anchor"), Lines{"anchor none"});
  EXPECT_EQ(reported(), (Lines{"listItems could not be encoded: NSCocoaErrorDomain 4866",
                               "listItems could not be encoded: NSCocoaErrorDomain 4866"}));
}

// Enumerators as the extension object makes them, whose reports go where the extension's go: a
// real error-tracking client posting to a local server.
class ExtensionEnumeratorTest : public testsupport::ExtensionTest {
 protected:
  void TearDown() override {
    ExtensionTest::TearDown();  // ends every listing still waiting
    for (const auto& fault : probe.faults()) ADD_FAILURE() << fault;
  }

  std::shared_ptr<fp::Enumerator> enumerator(const std::string& container) {
    auto made = extension().enumerator(container, {true, false});
    return std::get<std::shared_ptr<fp::Enumerator>>(std::move(made));
  }
  std::filesystem::path stateFolder() const { return container() / "EnumerationState"; }
  std::filesystem::path stateFile(const std::string& identifier) const {
    return stateFolder() / (hexadecimalDigest(identifier) + ".json");
  }

  testsupport::EnumerationProbe probe;  // outlives the client, whose listings call into it
};

// A big listing: when its state cannot be stored, the change set still ends at the new anchor, the
// failure is logged and reported, the old file stays whole, and the new anchor then finds no state.
TEST_F(ExtensionEnumeratorTest, BigChangeSetWhoseStateCannotBeStoredStillEndsAtItsAnchor) {
  std::vector<std::string> listed;
  for (int i = 0; i < 5000; ++i) listed.push_back("big/" + std::to_string(i));
  host().answerWith([&listed](const std::string& request) {
    return Lines{resultReply(*testsupport::jsonIdOf(request), listing(listed))};
  });
  const auto anchor = store("folder", {"big/7", "gone"});
  const std::string oldText = readFile(stateFile("folder"));
  const auto newAnchor = syncAnchorData(listed);
  auto e = enumerator("folder");
  {
    // The new state is far longer than the old one: its write fails part way.
    testsupport::FileSizeLimit limit(oldText.size() + 100);
    e->enumerateChanges(probe.changeObserver("changes"), anchor);
    ASSERT_TRUE(probe.waitFor("changes"));
  }
  EXPECT_EQ(describe(*probe.waitFor("changes")),
            (Lines{"didDelete [gone]", updated(listed), finishAt(newAnchor)}));
  EXPECT_EQ(logged(LogLevel::error), Lines{"writing the enumeration state failed: File too large"});
  EXPECT_EQ(reports(), Lines{"writing the enumeration state failed: NSPOSIXErrorDomain 27"});
  EXPECT_EQ(readFile(stateFile("folder")), oldText);
  EXPECT_EQ(testsupport::folderEntries(stateFolder()),
            Lines{hexadecimalDigest("folder") + ".json"});

  e->enumerateChanges(probe.changeObserver("from the new anchor", Delivery::callingThread),
                      newAnchor);
  EXPECT_EQ(describe(*probe.waitFor("from the new anchor")),
            Lines{errorText(fp::ErrorCode::syncAnchorExpired)});
}

// Running out of memory while a listing's changes or anchor are worked out: the change set ends
// with cannotSynchronize alone, the anchor request without an anchor, each failure logged and
// reported, and the stored state stays as it was.
TEST_F(ExtensionEnumeratorTest, ListingWhoseStateCannotBeWorkedOutStillEndsOnce) {
  host().answerWith([](const std::string& request) {
    return Lines{resultReply(*testsupport::jsonIdOf(request), listing({"a", "new"}))};
  });
  const auto anchor = store("folder", {"a", "gone"});
  const std::string oldText = readFile(stateFile("folder"));
  FileProviderEnumerator e(
      "folder", false, client(),
      [](const std::vector<RemoteItem>&) -> EncodedEnumerationState { throw std::bad_alloc(); });
  e.enumerateChanges(probe.changeObserver("changes"), anchor);
  const auto changes = probe.waitFor("changes");
  ASSERT_TRUE(changes) << "the change set did not end";
  EXPECT_EQ(describe(*changes), Lines{errorText(fp::ErrorCode::cannotSynchronize)});
  e.currentSyncAnchor(probe.anchorHandler("anchor"));
  const auto handed = probe.waitFor("anchor");
  ASSERT_TRUE(handed) << "the anchor handler was not called";
  EXPECT_EQ(describe(*handed), Lines{"anchor none"});

  const Lines failures{"enumerateChanges for folder failed: std::bad_alloc",
                       "currentSyncAnchor failed: std::bad_alloc"};
  EXPECT_EQ(logged(LogLevel::error), failures);
  EXPECT_EQ(reports(), failures);
  EXPECT_EQ(readFile(stateFile("folder")), oldText);
}

// Running out of memory while a listing's items are made: the listing and the change set each
// end with cannotSynchronize alone, each failure logged and reported, and the stored state stays
// as it was.
TEST_F(ExtensionEnumeratorTest, ListingWhoseItemsCannotBeMadeStillEndsOnce) {
  host().answerWith([](const std::string& request) {
    return Lines{resultReply(*testsupport::jsonIdOf(request), listing({"a", "new"}))};
  });
  const auto anchor = store("folder", {"a", "gone"});
  const std::string oldText = readFile(stateFile("folder"));
  FileProviderEnumerator e("folder", false, client(), encodeEnumeration,
                           [](std::vector<RemoteItem>) -> fp::Items { throw std::bad_alloc(); });
  e.enumerateItems(probe.enumerationObserver("items"), {});
  const auto items = probe.waitFor("items");
  ASSERT_TRUE(items) << "the listing did not end";
  EXPECT_EQ(describe(*items), Lines{errorText(fp::ErrorCode::cannotSynchronize)});
  e.enumerateChanges(probe.changeObserver("changes"), anchor);
  const auto changes = probe.waitFor("changes");
  ASSERT_TRUE(changes) << "the change set did not end";
  EXPECT_EQ(describe(*changes), Lines{errorText(fp::ErrorCode::cannotSynchronize)});

  const Lines failures{"enumerateItems for folder failed: std::bad_alloc",
                       "enumerateChanges for folder failed: std::bad_alloc"};
  EXPECT_EQ(logged(LogLevel::error), failures);
  EXPECT_EQ(reports(), failures);
  EXPECT_EQ(readFile(stateFile("folder")), oldText);
}

}  // namespace
}  // namespace vessamoor
