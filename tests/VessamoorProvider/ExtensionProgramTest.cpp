// The extension program as the system runs it: a real process in a bundle, the system channel on
// its standard streams, a fake host app on a real socket.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/HttpServer.h"

namespace testsupport {
namespace {

// Root and trash are answered by the program itself, with no request to the host app; the working
// set appears here only as a container that gets an enumerator.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
constexpr const char* kTrash = "NSFileProviderTrashContainerItemIdentifier";

// Builds the members of an "item" call that follow its id and call name, e.g. itemCall("x") gives
// "identifier":"x", then requestMember(false). `system` makes the call pose as a system request.
std::string itemCall(const std::string& identifier, bool system = false) {
  return R"("identifier":)" + jsonString(identifier) + "," + requestMember(system);
}

// Takes the next request line from the host's side and answers its JSON-RPC id.
std::string requestId(const std::string& line) {
  // A line with no readable id gives the literal "<no id>", so a reply can still be built instead
  // of the optional being read empty.
  return jsonIdOf(line).value_or("<no id>");
}

using ExtensionProgram = ExtensionProgramTest;

// Without init, the first call the driver writes has id 1. The expected log line shows the format:
// level, tag in brackets, message, then a line feed.
TEST_F(ExtensionProgram, InitAnswersAndTheLogGoesToStandardError) {
  auto& system = start();
  EXPECT_EQ(system.answer("init", R"("domain":{"identifier":"io.vessamoor.desktop.library",)"
                                  R"("displayName":"Vessamoor"})"),
            R"({"id":1,"done":true})");
  EXPECT_TRUE(system.waitForStandardError(
      "info [io.vessamoor.desktop:FileProvider] extension started for domain "
      "io.vessamoor.desktop.library\n"));
}

// Init took id 1, so the three item calls below carry ids 2, 3 and 4. That is why the literal
// answers name ids 2 and 4.
TEST_F(ExtensionProgram, TheRootAndTheTrashAreAnsweredWithoutTheHostApp) {
  auto& system = startInitialized();
  // Nobody listens: the root is answered all the same.
  EXPECT_EQ(system.answer("item", itemCall(kRoot)),
            R"({"id":2,"item":{"itemIdentifier":"NSFileProviderRootContainerItemIdentifier",)"
            R"("parentItemIdentifier":"NSFileProviderRootContainerItemIdentifier",)"
            R"("filename":"Vessamoor","contentType":"inode\/directory","capabilities":1,)"
            R"("itemVersion":{"contentVersion":"cm9vdC1jb250YWluZXItdjE=",)"
            R"("metadataVersion":"cm9vdC1jb250YWluZXItdjE="}}})");
  // Now somebody listens, and still nothing is sent for either.
  host();
  // host() has begun listening since the first call. The second root lookup still gets its name
  // without a connection.
  EXPECT_EQ(JsonLine(system.answer("item", itemCall(kRoot))).text("/item/filename"), "Vessamoor");
  EXPECT_EQ(system.answer("item", itemCall(kTrash)),
            R"({"id":4,"error":{"domain":"NSFileProviderErrorDomain","code":-1005,)"
            R"("localizedDescription":"The operation couldn't be completed because the item )"
            R"(does not exist.","userInfo":{}}})");
  // A 300 ms accept that finds nothing shows that neither the root nor the trash lookup opened the
  // socket.
  EXPECT_FALSE(host().accept(300ms));  // shows that no connection was made
  // No outgoing getItem is logged either.
  EXPECT_EQ(system.standardError().find("--> getItem"), std::string::npos);
}

// The identifier mixes a quote, a slash, a non-ASCII letter and a backslash, so escaping is
// checked on the way to the host and on the way back.
TEST_F(ExtensionProgram, OtherItemsAreAskedForWithTheIdentifierUnchanged) {
  auto& system = startInitialized();
  host();  // listening before the call, which would otherwise find nobody
  const std::string identifier = "item \"7\"/ü\\x";
  const auto id = system.call("item", itemCall(identifier));
  // The test plays the host by hand here: accept the one connection, read the one request, write
  // the reply.
  auto connection = host().accept(system.timeout());
  ASSERT_TRUE(connection);
  auto request = connection->readLine(system.timeout());
  ASSERT_TRUE(request);
  JsonLine sent(request);
  EXPECT_EQ(sent.text("/method"), "getItem");
  EXPECT_EQ(sent.text("/params/identifier"), identifier);
  // The host names its parent "root". The expected answer shows it turned into the platform's root
  // container identifier.
  ASSERT_TRUE(connection->writeLine(
      resultReply(requestId(*request), remoteFile(identifier, "notes.txt", "root"))));
  JsonLine answer(system.nextLine(id));
  // metadataVersion is copied from the answer itself, so only its place in the item is checked,
  // not its value.
  EXPECT_EQ(answer.at("/item"),
            R"({"itemIdentifier":"item \"7\"/ü\\x",)"
            R"("parentItemIdentifier":"NSFileProviderRootContainerItemIdentifier",)"
            R"("filename":"notes.txt","contentType":"text/plain","documentSize":5,)"
            R"("contentModificationDate":"2026-12-16T10:00:00.123Z","capabilities":43,)"
            R"("contentPolicy":2,"itemVersion":{"contentVersion":"djc=","metadataVersion":)" +
                answer.at("/item/itemVersion/metadataVersion") + "}}");
  // at() gives an empty string for a member that is absent, so this asserts that the answer has no
  // error.
  EXPECT_EQ(answer.at("/error"), "");
}

// host() is never called, so nothing listens. Both an ordinary and a system request are answered
// without waiting for any time-out.
TEST_F(ExtensionProgram, NobodyListeningIsUnreachableAtOnceAndStartsNoHostApp) {
  auto& system = startInitialized();
  for (bool systemRequest : {false, true}) {
    JsonLine answer(system.answer("item", itemCall("x", systemRequest)));
    EXPECT_EQ(answer.text("/error/domain"), "NSFileProviderErrorDomain");
    EXPECT_EQ(answer.at("/error/code"), "-1004");
  }
  // A launch would have begun before the answer; give a started script time to show.
  std::this_thread::sleep_for(300ms);
  // launchedWith() holds what a launched host script was started with. Nothing recorded means no
  // launch happened.
  EXPECT_FALSE(launchedWith());
  EXPECT_EQ(system.standardError().find("launching the host app"), std::string::npos);
}

// Keys are the host app's fault codes; values are the domain and code the system should see.
TEST_F(ExtensionProgram, FaultCodesOfTheHostAppBecomeThePlatformsErrors) {
  const std::map<std::int64_t, std::pair<std::string, std::string>> expected = {
      {-32001, {"NSFileProviderErrorDomain", "-1005"}},
      {-32002, {"NSFileProviderErrorDomain", "-1001"}},
      {-32003, {"NSFileProviderErrorDomain", "-1000"}},
      {-32004, {"NSCocoaErrorDomain", "513"}},
      {-32005, {"NSFileProviderErrorDomain", "-2010"}},
      {-32006, {"NSFileProviderErrorDomain", "-1006"}},
      {-32603, {"NSFileProviderErrorDomain", "-2005"}},
  };
  // The host reads the fault to send from the identifier. For example, the call for "-32004" gets
  // faultReply(id, -32004) and must be answered as NSCocoaErrorDomain 513.
  host().answerWith([](const std::string& request) {
    JsonLine line(request);
    return std::vector<std::string>{
        faultReply(requestId(request), std::stoll(line.text("/params/identifier")))};
  });
  auto& system = startInitialized();
  std::map<std::int64_t, std::int64_t> callByFault;
  // All seven calls are written before any answer is read, so they are in flight together.
  // callByFault keeps each call's id, so its answer is picked by id whatever order they come in.
  for (const auto& [fault, error] : expected) {
    callByFault[fault] = system.call("item", itemCall(std::to_string(fault)));
  }
  for (const auto& [fault, error] : expected) {
    JsonLine answer(system.nextLine(callByFault[fault]));
    EXPECT_EQ(answer.text("/error/domain"), error.first) << fault;
    EXPECT_EQ(answer.at("/error/code"), error.second) << fault;
    EXPECT_EQ(answer.at("/error/userInfo"), "{}") << fault;
  }
}

// Four containers times four requesters make 16 enumerator calls. Each must get its own handle,
// which the set's final size of 16 checks.
TEST_F(ExtensionProgram, EveryContainerGetsAnEnumeratorNamingWhoAsked) {
  auto& system = startInitialized();
  struct Requester {
    bool system;
    bool fileViewer;
    const char* name;
  };
  // A system request is logged as macOS whether or not it is also a file-viewer request. A
  // file-viewer request alone is Finder, and neither flag is "an app".
  const Requester requesters[] = {{true, false, "macOS"},
                                  {true, true, "macOS"},
                                  {false, true, "Finder"},
                                  {false, false, "an app"}};
  std::set<std::string> handles;
  for (const char* container : {kRoot, kWorkingSet, kTrash, "folder-1"}) {
    for (const auto& requester : requesters) {
      JsonLine answer(
          system.answer("enumerator", R"("container":)" + jsonString(container) + "," +
                                          requestMember(requester.system, requester.fileViewer)));
      EXPECT_NE(answer.at("/enumerator"), "") << answer.raw();
      EXPECT_EQ(answer.at("/error"), "");
      handles.insert(answer.at("/enumerator"));
      EXPECT_TRUE(system.waitForStandardError(std::string("enumerator for ") + container + " for " +
                                              requester.name + "\n"));
    }
  }
  EXPECT_EQ(handles.size(), 16u);
}

TEST_F(ExtensionProgram, AListingAndAChangeEnumerationComeThroughTheChannel) {
  // Shared with the host's thread, which may outlive this body.
  struct Listing {
    std::mutex mutex;
    std::vector<std::string> items = {remoteFile("a", "a.txt"), remoteFile("b", "b.txt")};
    std::vector<std::string> parents;
  };
  // The listing is held through shared_ptr because the host's serving thread may answer after this
  // body ends. The mutex guards against that thread while the test swaps the items between the two
  // enumerations.
  auto listing = std::make_shared<Listing>();
  host().answerWith([listing](const std::string& request) {
    std::lock_guard lock(listing->mutex);
    // Each request's parent is recorded. The last check expects three, all "root": the root
    // container identifier reaches the host as "root".
    listing->parents.push_back(JsonLine(request).text("/params/parentIdentifier"));
    std::string items;
    // Joins the item objects with commas into the body of a JSON array.
    for (const auto& item : listing->items) items += (items.empty() ? "" : ",") + item;
    return std::vector<std::string>{
        resultReply(requestId(request), R"({"items":[)" + items + "]}")};
  });
  auto& system = startInitialized();
  JsonLine made(system.answer(
      "enumerator", R"("container":)" + jsonString(kRoot) + "," + requestMember(false, true)));
  // The handle is reused as it stands in every later call on this enumerator.
  const std::string enumerator = R"("enumerator":)" + made.at("/enumerator");

  // Ids so far: init 1, enumerator 2, enumerateItems 3. The listing gives one didEnumerateItems
  // line with both items, then a finish line with a null page.
  const auto listed = system.enumeration(system.call("enumerateItems", enumerator));
  ASSERT_EQ(listed.size(), 2u);
  JsonLine items(listed[0]);
  EXPECT_EQ(items.text("/event"), "didEnumerateItems");
  EXPECT_EQ(items.text("/items/0/itemIdentifier"), "a");
  EXPECT_EQ(items.text("/items/0/parentItemIdentifier"), kRoot);
  EXPECT_EQ(items.text("/items/1/itemIdentifier"), "b");
  EXPECT_EQ(items.at("/items/2"), "");
  EXPECT_EQ(JsonLine(listed[1]).at(""),
            R"({"id":3,"event":"finishEnumeratingUpToPage","page":null})");

  const auto anchor = JsonLine(system.answer("currentSyncAnchor", enumerator)).text("/anchor");
  ASSERT_FALSE(anchor.empty());
  {
    std::lock_guard lock(listing->mutex);
    // Between the anchor and the change enumeration the host's listing goes from {a, b} to {b, c}.
    // The expected changes are: a deleted; b and c updated, b included though unchanged; then a
    // new anchor with nothing more coming.
    listing->items = {remoteFile("b", "b.txt"), remoteFile("c", "c.txt")};
  }
  const auto changes = system.enumeration(
      system.call("enumerateChanges", enumerator + R"(,"anchor":)" + jsonString(anchor)));
  ASSERT_EQ(changes.size(), 3u);
  JsonLine deleted(changes[0]);
  EXPECT_EQ(deleted.text("/event"), "didDeleteItemsWithIdentifiers");
  EXPECT_EQ(deleted.at("/identifiers"), R"(["a"])");
  JsonLine updated(changes[1]);
  EXPECT_EQ(updated.text("/event"), "didUpdateItems");
  EXPECT_EQ(updated.text("/items/0/itemIdentifier"), "b");
  EXPECT_EQ(updated.text("/items/1/itemIdentifier"), "c");
  JsonLine finished(changes[2]);
  EXPECT_EQ(finished.text("/event"), "finishEnumeratingChangesUpToSyncAnchor");
  EXPECT_NE(finished.text("/anchor"), anchor);
  EXPECT_EQ(finished.at("/moreComing"), "false");
  // currentSyncAnchor was id 4 and enumerateChanges id 5, so the invalidation is answered as id 6.
  EXPECT_EQ(system.answer("invalidateEnumerator", enumerator), R"({"id":6,"done":true})");
  std::lock_guard lock(listing->mutex);
  EXPECT_EQ(listing->parents, std::vector<std::string>(3, "root"));
}

TEST_F(ExtensionProgram, FetchCreateModifyAndDeleteComeThroughTheChannel) {
  // Every download, whatever its path, receives the same body, which the fetch check reads back
  // from the local file.
  HttpServer storage([](const HttpServer::Request&) {
    return HttpServer::Response{200, "the contents", {}};
  });
  // The host app answers by method; what it was sent is kept for the checks.
  struct Host {
    std::mutex mutex;
    std::vector<std::string> requests;
  };
  auto seen = std::make_shared<Host>();
  const std::string downloadUrl = storage.baseUrl() + "/blob";
  host().answerWith([seen, downloadUrl](const std::string& request) {
    {
      std::lock_guard lock(seen->mutex);
      seen->requests.push_back(request);
    }
    JsonLine line(request);
    const auto id = requestId(request);
    const auto method = line.text("/method");
    const auto identifier = line.text("/params/identifier");
    std::string reply;
    if (method == "fetchContents") {
      reply = resultReply(id, R"({"item":)" + remoteFile(identifier, "notes.txt") +
                                  R"(,"downloadUrl":)" + jsonString(downloadUrl) + "}");
    } else if (method == "createItem") {
      reply = resultReply(id, remoteFile("new-1", line.text("/params/filename")));
    } else if (method == "modifyItem") {
      reply = resultReply(id, remoteFile(identifier, line.text("/params/filename")));
    } else if (method == "deleteItem" && identifier == "kept") {
      reply = faultReply(id, -32006);
    } else if (method == "deleteItem") {
      reply = resultReply(id, "{}");
    } else {
      // Any other method, only getItem in this test, is answered with a file named kept.txt.
      reply = resultReply(id, remoteFile(identifier, "kept.txt"));
    }
    return std::vector<std::string>{reply};
  });
  auto& system = startInitialized();
  const std::string request = requestMember(false, true);

  JsonLine fetched(system.answer("fetchContents", R"("identifier":"f-1",)" + request));
  EXPECT_EQ(fetched.text("/item/itemIdentifier"), "f-1");
  const auto url = fetched.text("/url");
  ASSERT_EQ(url.rfind("file:///", 0), 0u) << fetched.raw();
  EXPECT_EQ(readFile(url.substr(7)), "the contents");

  const auto source = tmp / "new.txt";
  writeFile(source, "new contents");
  // The template's parent is the platform root and its contents a file the test wrote. The answer
  // carries the host's identifier new-1, keeps the template's filename, and hands back fields 0
  // where 1 came in.
  JsonLine created(system.answer(
      "createItem", R"("template":{"itemIdentifier":"t","parentItemIdentifier":)" +
                        jsonString(kRoot) + R"(,"filename":"new.txt"},"fields":1,"contents":)" +
                        jsonString(source.string()) + R"(,"options":0,)" + request));
  EXPECT_EQ(created.text("/item/itemIdentifier"), "new-1");
  EXPECT_EQ(created.text("/item/filename"), "new.txt");
  EXPECT_EQ(created.at("/fields"), "0");
  EXPECT_EQ(created.at("/shouldFetchContent"), "false");
  EXPECT_EQ(created.at("/error"), "");

  // changedFields 2 with no contents. The rename reaches the host as a modifyItem whose filename
  // the fake echoes.
  JsonLine modified(
      system.answer("modifyItem", R"("item":{"itemIdentifier":"m-1","parentItemIdentifier":"p",)"
                                  R"("filename":"renamed.txt"},"changedFields":2,"options":0,)" +
                                      request));
  EXPECT_EQ(modified.text("/item/filename"), "renamed.txt");

  // A deletion that succeeds is answered with its id alone. Its options of 1 reach the host as
  // recursive true, checked on the fourth request below.
  EXPECT_EQ(system.answer("deleteItem", R"("identifier":"gone","options":1,)" + request),
            R"({"id":5})");
  JsonLine rejected(system.answer("deleteItem", R"("identifier":"kept","options":0,)" + request));
  EXPECT_EQ(rejected.at("/error/code"), "-1006");
  EXPECT_EQ(rejected.text("/error/userInfo/NSFileProviderErrorItem/itemIdentifier"), "kept");
  EXPECT_EQ(rejected.text("/error/userInfo/NSFileProviderErrorItem/filename"), "kept.txt");

  // What the host app was asked: the staged copy of the new file, the rename, the deletions.
  std::lock_guard lock(seen->mutex);
  std::vector<std::string> methods;
  for (const auto& sent : seen->requests) methods.push_back(JsonLine(sent).text("/method"));
  EXPECT_EQ(methods, (std::vector<std::string>{"fetchContents", "createItem", "modifyItem",
                                               "deleteItem", "deleteItem", "getItem"}));
  // The second request is the creation. The platform root went out as "root", and contentsPath
  // names a staged copy whose bytes equal the source's.
  JsonLine creation(seen->requests[1]);
  EXPECT_EQ(creation.text("/params/parentIdentifier"), "root");
  EXPECT_EQ(readFile(creation.text("/params/contentsPath")), "new contents");
  EXPECT_EQ(JsonLine(seen->requests[3]).at("/params/recursive"), "true");
}

// Ids here: init 1, lookup 2, progress 3, cancel 4, progress 5, root lookup 6, progress 7. The
// last progress targets id 1, the init, which has no progress and is answered with code 10.
TEST_F(ExtensionProgram, ProgressAndCancelReachAnItemLookupInFlight) {
  auto& system = startInitialized();
  host();  // listening before the call, which would otherwise find nobody
  const auto lookup = system.call("item", itemCall("held"));
  auto connection = host().accept(system.timeout());
  ASSERT_TRUE(connection);
  auto request = connection->readLine(system.timeout());
  ASSERT_TRUE(request);
  const std::string target = R"("target":)" + std::to_string(lookup);
  EXPECT_EQ(JsonLine(system.answer("progress", target)).raw(),
            R"({"id":3,"total":1,"completed":0,"cancelled":false})");
  EXPECT_EQ(system.answer("cancel", target), R"({"id":4,"done":true})");
  EXPECT_EQ(system.answer("progress", target),
            R"({"id":5,"total":1,"completed":0,"cancelled":true})");
  // Cancelling the client's progress does not end the request: the answer still comes.
  ASSERT_TRUE(connection->writeLine(resultReply(requestId(*request), remoteFile("held", "h"))));
  EXPECT_EQ(JsonLine(system.nextLine(lookup)).text("/item/itemIdentifier"), "held");
  // A lookup answered on the spot returns a progress without units.
  const auto rootLookup = system.call("item", itemCall(kRoot));
  ASSERT_TRUE(system.nextLine(rootLookup));
  EXPECT_EQ(system.answer("progress", R"("target":)" + std::to_string(rootLookup)),
            R"({"id":7,"total":0,"completed":0,"cancelled":false})");
  EXPECT_EQ(JsonLine(system.answer("progress", R"("target":1)")).at("/error/code"), "10");
}

// Each case is a line written raw, the id its answer must carry (none for a null id), and the
// expected SystemChannel code, where 0 means an answer with no error. Lines whose id is not a
// plain integer in range, whether null, text, 1.0, 1e3 or too large, are answered with a null id.
TEST_F(ExtensionProgram, LinesThatAreNoCallItUnderstandsGetTheChannelsError) {
  auto& system = start();
  const std::string longWord(500, 'w');
  struct Case {
    std::string line;
    std::optional<std::int64_t> id;  // of the answer; none for null
    int code;
  };
  const std::string request = requestMember(false);
  // The init lines are ordered. Id 5 has no domain. Id 6 comes twice, first with a numeric
  // identifier and then valid. Id 7 is the one that succeeds, and id 8 repeats init after it. Id
  // 4, an item call before any init, gets 8, while id 9, an item call without an identifier after
  // init, gets 7.
  const Case cases[] = {
      {"", std::nullopt, 2},
      {"not json", std::nullopt, 2},
      {"{\"id\":1,\"call\":\"init\"} {\"id\":2}", std::nullopt, 2},
      {"\"caf\xc3\"", std::nullopt, 1},
      {"[1,2]", std::nullopt, 3},
      {"{}", std::nullopt, 4},
      {R"({"id":null,"call":"init"})", std::nullopt, 4},
      {R"({"id":"1","call":"init"})", std::nullopt, 4},
      {R"({"id":1.0,"call":"init"})", std::nullopt, 4},
      {R"({"id":1e3,"call":"init"})", std::nullopt, 4},
      {R"({"id":18446744073709551615,"call":"init"})", std::nullopt, 4},
      {R"({"id":1})", 1, 6},
      {R"({"id":2,"call":7})", 2, 6},
      {R"({"id":3,"call":")" + longWord + R"("})", 3, 6},
      {R"({"id":4,"call":"item","identifier":"x",)" + request + "}", 4, 8},
      {R"({"id":5,"call":"init"})", 5, 7},
      {R"({"id":6,"call":"init","domain":{"identifier":1,"displayName":"V"}})", 6, 7},
      {R"({"id":6,"call":"init","domain":{"identifier":"d","displayName":"V"}})", 6, 5},
      {R"({"id":7,"call":"init","domain":{"identifier":"d","displayName":"V"}})", 7, 0},
      {R"({"id":8,"call":"init","domain":{"identifier":"d","displayName":"V"}})", 8, 9},
      {R"({"id":9,"call":"item",)" + request + "}", 9, 7},
      {R"({"id":10,"call":"item","identifier":"x","request":{"isSystemRequest":"yes",)"
       R"("isFileViewerRequest":false}})",
       10, 7},
      {R"({"id":11,"call":"item","identifier":"x","request":{"isSystemRequest":true}})", 11, 7},
      {R"({"id":12,"call":"enumerateItems","enumerator":99})", 12, 11},
      {R"({"id":13,"call":"enumerateItems","enumerator":-1})", 13, 7},
      {R"({"id":14,"call":"enumerator","container":"c",)" + request + "}", 14, 0},
      {R"({"id":15,"call":"enumerateChanges","enumerator":1,"anchor":"%%%"})", 15, 7},
      {R"({"id":16,"call":"enumerateChanges","enumerator":1})", 16, 7},
      {R"({"id":17,"call":"progress","target":12345})", 17, 10},
      {R"({"id":18,"call":"cancel"})", 18, 7},
      {R"({"id":19,"call":"createItem","template":{"itemIdentifier":"t"},"fields":0,)"
       R"("options":0,)" +
           request + "}",
       19, 7},
      {R"({"id":20,"call":"deleteItem","identifier":"x","options":-1,)" + request + "}", 20, 7},
      {R"({"id":21,"call":"modifyItem","item":{"itemIdentifier":"a","parentItemIdentifier":"b",)"
       R"("filename":"c"},"baseVersion":{"contentVersion":"AA=="},"changedFields":0,"options":0,)" +
           request + "}",
       21, 7},
      {R"({"id":22,"call":"fetchContents","identifier":"x","version":[],)" + request + "}", 22, 7},
      {R"({"id":-23,"call":"invalidateEnumerator","enumerator":1.5})", -23, 7},
  };
  // One line is written and its answer awaited before the next, so each answer is tied to its
  // line.
  for (const auto& c : cases) {
    ASSERT_TRUE(system.writeLine(c.line));
    JsonLine answer(c.id ? system.nextLine(*c.id) : system.nextLineWithoutId());
    if (c.code == 0) {
      EXPECT_EQ(answer.at("/error"), "") << c.line;
      continue;
    }
    EXPECT_EQ(answer.text("/error/domain"), "SystemChannel") << c.line;
    EXPECT_EQ(answer.at("/error/code"), std::to_string(c.code)) << c.line;
    EXPECT_EQ(answer.at("/error/userInfo"), "{}") << c.line;
    // Foreign text is quoted short.
    EXPECT_LT(answer.text("/error/localizedDescription").size(), platform::kForeignTextLimit + 200)
        << c.line;
  }
  // Each line was answered once, and the program goes on.
  system.useIdsFrom(100);
  EXPECT_EQ(JsonLine(system.answer("item", itemCall(kRoot))).text("/item/filename"), "Vessamoor");
  // One output line per case plus the root lookup: no line went unanswered or was answered twice.
  EXPECT_EQ(system.outputLines().size(), std::size(cases) + 1);
}

TEST_F(ExtensionProgram, AtTheEndOfItsInputItInvalidatesAndExitsWithoutWaiting) {
  auto& system = startInitialized();
  // The held lookup is read by the host but never answered, so it is still waiting when the input
  // ends.
  host();  // listening before the call, which would otherwise find nobody
  const auto held = system.call("item", itemCall("held"));
  auto connection = host().accept(system.timeout());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->readLine(system.timeout()));  // the request, never answered
  system.closeInput();
  EXPECT_EQ(system.waitForExit(), 0);
  // The program exits 0 without writing any answer for the held call.
  EXPECT_EQ(system.pendingLines(held), 0u);
  const auto log = system.standardError();
  EXPECT_NE(log.find("] extension invalidated\n"), std::string::npos) << log;
}

// A standard input that another process made non-blocking: the program waits for each line, as
// it does on a blocking one, and its end is still the end.
TEST_F(ExtensionProgram, ANonBlockingStandardInputIsWaitedForAndEndsOnlyAtItsEnd) {
  auto& system = start({}, StandardInput::nonBlocking);
  ASSERT_TRUE(system.init());
  // Each call is written once the one before was answered, when the input has been empty.
  for (int n = 0; n < 3; ++n) {
    const auto answer = system.answer("item", itemCall(kRoot));
    ASSERT_TRUE(answer) << n;
    EXPECT_EQ(JsonLine(answer).text("/item/filename"), "Vessamoor");
  }
  // A zero wait gives nothing while the process still runs: reading an empty non-blocking input
  // did not end it.
  EXPECT_FALSE(system.waitForExit(0ms));
  system.closeInput();
  EXPECT_EQ(system.waitForExit(), 0);
  // No error-level line was logged while reading the non-blocking input.
  EXPECT_EQ(system.standardError().find("] error ["), std::string::npos) << system.standardError();
}

TEST_F(ExtensionProgram, ALineFeedInALogArgumentStaysOnItsLine) {
  auto& system = startInitialized();
  // The real line feed in the identifier is logged as backslash-n, so no line of standard error
  // starts with "second".
  ASSERT_TRUE(system.answer("item", itemCall("first\nsecond")));
  EXPECT_TRUE(system.waitForStandardError("] item(for:) first\\nsecond\n"));
  for (const auto& line : system.standardErrorLines()) EXPECT_NE(line.rfind("second", 0), 0u);
}

TEST_F(ExtensionProgram, ALineOfAnyLengthIsRead) {
  auto& system = startInitialized();
  // A 24 MiB line carrying a member the call does not use is still read whole and answered.
  const std::string padding(24u << 20, 'p');
  EXPECT_EQ(JsonLine(system.answer("item", itemCall(kRoot) + R"(,"padding":")" + padding + "\""))
                .text("/item/filename"),
            "Vessamoor");
  // A 4 MiB identifier is also read whole. Since nobody listens in this test, it takes the same
  // -1004 path as any other item lookup.
  const std::string identifier(4u << 20, 'i');
  JsonLine answer(system.answer("item", itemCall(identifier)));
  EXPECT_EQ(answer.at("/error/code"), "-1004");
}

TEST_F(ExtensionProgram, AClosedStandardOutputEndsNothingButItsAnswers) {
  auto& system = startInitialized();
  // The 200 answers below have nowhere to go. A write to a closed pipe ends a process that does
  // not handle SIGPIPE, so an exit status of 0 at the end of input shows the writes did not end
  // it.
  system.closeOutput();
  for (int n = 0; n < 200; ++n) system.call("item", itemCall(kRoot));
  system.closeInput();
  EXPECT_EQ(system.waitForExit(), 0);
}

TEST_F(ExtensionProgram, ManyCallsAtOnceAreEachAnsweredOnce) {
  host().answerWith([](const std::string& request) {
    JsonLine line(request);
    return std::vector<std::string>{
        resultReply(requestId(request), remoteFile(line.text("/params/identifier"), "f.bin"))};
  });
  auto& system = startInitialized();
  std::string lines;
  // Ids 100 to 599 in one write. Every tenth call, n = 0, 10 and so on, asks for the root and is
  // answered locally; the other 450 go to the host together.
  for (int n = 0; n < 500; ++n) {
    lines += R"({"id":)" + std::to_string(100 + n) + R"(,"call":"item",)" +
             itemCall(n % 10 == 0 ? kRoot : "item-" + std::to_string(n)) + "}\n";
  }
  ASSERT_TRUE(system.write(lines));
  // Answers may come in any order, and nextLine picks each one by its id.
  for (int n = 0; n < 500; ++n) {
    JsonLine answer(system.nextLine(100 + n));
    EXPECT_EQ(answer.text("/item/itemIdentifier"),
              n % 10 == 0 ? std::string(kRoot) : "item-" + std::to_string(n));
  }
  // After invalidate, none of the 500 ids has a second line waiting, so each call was answered
  // once.
  system.useIdsFrom(1000);
  EXPECT_TRUE(system.answer("invalidate"));
  for (int n = 0; n < 500; ++n) EXPECT_EQ(system.pendingLines(100 + n), 0u);
}

}  // namespace
}  // namespace testsupport
