// The extension object in this process: start-up, invalidation, item lookup and enumerator
// creation, against a fake host app on a real socket. Every completion must run exactly once;
// where it runs (the calling thread, or the connection queue) is part of what is checked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/fileprovider/Errors.h"
#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/EnumerationProbe.h"
#include "tests/VessamoorProvider/fakes/TransportProbe.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using platform::LogLevel;

// What one item completion received, how often it ran and where.
struct ItemOutcome
    : testsupport::CallbackProbe<std::shared_ptr<const fp::Item>, std::optional<platform::Error>> {
  // The item the completion was given, null when it failed.
  std::shared_ptr<const fp::Item> item() const { return argument<0>(); }
  std::optional<platform::Error> error() const { return argument<1>(); }
  // True when the completion ran on the queue whose label the support code names as the connection
  // queue, not on the caller's thread.
  bool onConnectionQueue() const { return queueLabel() == testsupport::kConnectionQueueLabel; }
};

// Each test gets a throwaway containers root, a fake host app bundle and an extension bundle
// inside it, and one lazily built client shared by all extensions the test makes.
class FileProviderExtensionTest : public ::testing::Test {
 protected:
  FileProviderExtensionTest() {
    // The app group folder under root must exist before anything can bind or look for the socket
    // inside it.
    std::filesystem::create_directories(root / kAppGroupIdentifier);
    // A host app bundle whose executable records a launch, around the extension's bundle.
    auto app = tmp / "Vessamoor.app";
    testsupport::writeInfoPlist(app, "<key>CFBundleExecutable</key><string>Vessamoor</string>\n");
    auto executable = app / "Contents" / "MacOS" / "Vessamoor";
    // The script only touches a "launched" file in the containers folder, so a test can tell
    // afterwards whether a launch happened without anything ever listening.
    testsupport::writeFile(executable, "#!/bin/sh\ntouch \"$APP_GROUP_CONTAINERS_DIR/launched\"\n");
    // owner_all gives the script the execute bit; without it the launch would fail for another
    // reason than the one a test expects.
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    extensionBundle = app / "Contents" / "PlugIns" / "VessamoorProvider.appex";
    testsupport::writeInfoPlist(extensionBundle,
                                "<key>ErrorReportingEnvironment</key><string>development</string>\n"
                                "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n");
    // The extension finds the host app by walking up from its own bundle, which is why the
    // extension bundle sits under Contents/PlugIns of the fake app.
    platform::Bundle::setMainBundlePathForTesting(extensionBundle);
    // Short deadline and poll interval keep the tests that wait for a launch to about half a
    // second.
    settings.launchDeadline = std::chrono::milliseconds(500);
    settings.pollInterval = std::chrono::milliseconds(50);
    // The lambda holds its own copy of the shared_ptr, so the sink stays alive for as long as the
    // callback can be called, even if the fixture's member goes first.
    auto sink = reports;
    settings.report = [sink](std::string_view message) { sink->add(message); };
  }
  ~FileProviderExtensionTest() override {
    client_.reset();  // fails whatever still waits, so completions run before the outcomes go
    // Clears the main bundle path so the next test does not inherit this one's bundle.
    platform::Bundle::setMainBundlePathForTesting({});
  }

  // Built on first use, so a test can still change settings before its first makeExtension; every
  // extension the test makes shares this one client.
  BackendClient& client() {
    if (!client_) client_ = std::make_unique<BackendClient>(settings);
    return *client_;
  }
  // Each call starts a new extension, which logs its start line again.
  FileProviderExtension makeExtension() {
    return FileProviderExtension(fp::Domain{"io.vessamoor.desktop.library", "Vessamoor"}, client());
  }
  std::filesystem::path socketPath() const { return testsupport::hostSocketPath(root); }

  std::vector<std::string> infoLines() const { return logs.messages(LogLevel::info); }

  // Declared before root and containers because members are initialised in declaration order: root
  // is derived from tmp, and the environment variable is set from root.
  testsupport::TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  // Points APP_GROUP_CONTAINERS_DIR at root for the fixture's lifetime, so the socket path, the
  // launch script and the checks all use the same folder.
  testsupport::ScopedEnv containers{"APP_GROUP_CONTAINERS_DIR", root.string()};
  std::filesystem::path extensionBundle;
  testsupport::ScopedLogCapture logs;
  std::shared_ptr<testsupport::ReportSink> reports = std::make_shared<testsupport::ReportSink>();
  BackendTransport::Settings settings;
  testsupport::EnumerationProbe probe;  // outlives the client, whose listings call into it

 private:
  // Declared last, so it is destroyed before probe and settings; the destructor resets it even
  // earlier, before the fixture's other members go.
  std::unique_ptr<BackendClient> client_;
};

// The first flag decides alone: whenever it is set the name is "macOS", whatever the second. The
// second alone gives "Finder", and neither gives "an app".
TEST(RequesterName, NamesTheSystemTheFileViewerOrAnApp) {
  EXPECT_EQ(requesterName({true, false}), "macOS");
  EXPECT_EQ(requesterName({true, true}), "macOS");
  EXPECT_EQ(requesterName({false, true}), "Finder");
  EXPECT_EQ(requesterName({false, false}), "an app");
}

// The first extension logs only its start line at info. The second, made after the Info.plist was
// rewritten without keys, logs that error reporting has nothing to go on.
TEST_F(FileProviderExtensionTest, StartingLogsTheDomainAndStartsErrorReporting) {
  auto extension = makeExtension();
  EXPECT_EQ(infoLines(),
            std::vector<std::string>{"extension started for domain io.vessamoor.desktop.library"});
  // Error reporting read the Info.plist: without its keys, it says so at start.
  testsupport::writeInfoPlist(extensionBundle, "");
  // Cleared after the first extension, so only the second one's start-up is checked.
  logs.clear();
  auto second = makeExtension();
  EXPECT_EQ(logs.messages(LogLevel::error),
            std::vector<std::string>{
                "the Info.plist names no environment or version, so nothing is reported"});
}

// Both built-in containers are answered inside item() itself: a null-total progress and a
// completion that has already run once on this thread. The root comes back as an item named
// "Vessamoor"; the trash fails with -1005 and empty userInfo. Each lookup still logs its own info
// line.
TEST_F(FileProviderExtensionTest, TheRootAndTheTrashAreAnsweredOnTheCallingThreadWithoutTheHost) {
  testsupport::FakeHostApp host(socketPath());
  auto extension = makeExtension();
  ItemOutcome rootLookup;
  auto progress =
      extension.item(fp::kRootContainerItemIdentifier, {true, false}, rootLookup.handler());
  ASSERT_EQ(rootLookup.runs(), 1);  // before item() returned
  EXPECT_EQ(rootLookup.thread(), std::this_thread::get_id());
  EXPECT_EQ(progress.totalUnitCount(), 0);
  EXPECT_EQ(progress.completedUnitCount(), 0);
  ASSERT_TRUE(rootLookup.item());
  EXPECT_FALSE(rootLookup.error());
  EXPECT_EQ(rootLookup.item()->filename(), "Vessamoor");
  EXPECT_EQ(rootLookup.item()->itemIdentifier(), fp::kRootContainerItemIdentifier);

  ItemOutcome trash;
  progress = extension.item(fp::kTrashContainerItemIdentifier, {}, trash.handler());
  ASSERT_EQ(trash.runs(), 1);
  EXPECT_EQ(trash.thread(), std::this_thread::get_id());
  EXPECT_EQ(progress.totalUnitCount(), 0);
  EXPECT_FALSE(trash.item());
  ASSERT_TRUE(trash.error());
  EXPECT_TRUE(trash.error()->is(platform::kFileProviderErrorDomain, -1005));
  EXPECT_TRUE(trash.error()->userInfo().empty());

  // The host is listening, so a failed accept within 200ms means the extension never connected for
  // these two lookups.
  EXPECT_FALSE(host.accept(200ms));  // shows that nothing was sent
  EXPECT_EQ(infoLines(),
            (std::vector<std::string>{"extension started for domain io.vessamoor.desktop.library",
                                      "item(for:) NSFileProviderRootContainerItemIdentifier",
                                      "item(for:) NSFileProviderTrashContainerItemIdentifier"}));
}

// Any other identifier goes to the host app as a getItem request. The completion waits for the
// reply and then runs on the connection queue. The reply's parent "root" is mapped to the root
// container identifier.
TEST_F(FileProviderExtensionTest, OtherItemsComeFromTheHostAppOnTheConnectionQueue) {
  testsupport::FakeHostApp host(socketPath());
  auto extension = makeExtension();
  ItemOutcome outcome;
  const std::string identifier = "NSFileProviderRootContainerItemIdentifier/child";
  auto progress = extension.item(identifier, {false, true}, outcome.handler());
  auto connection = host.accept(10s);
  ASSERT_TRUE(connection);
  auto request = connection->readLine(10s);
  ASSERT_TRUE(request);
  // The "/" in the identifier arrives escaped as "\/" in the JSON request, so the match includes
  // the escape.
  EXPECT_NE(request->find(R"("method":"getItem","params":{"identifier":)"
                          R"("NSFileProviderRootContainerItemIdentifier\/child"})"),
            std::string::npos)
      << *request;
  // The reply has not been written yet, so the completion must not have run.
  EXPECT_EQ(outcome.runs(), 0);
  // The reply reuses the request's id so the client can match it to the pending call.
  ASSERT_TRUE(connection->writeLine(testsupport::resultReply(
      *testsupport::jsonIdOf(*request),
      R"({"identifier":"child","parentIdentifier":"root","filename":"c.txt"})")));
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.onConnectionQueue());
  ASSERT_TRUE(outcome.item());
  EXPECT_FALSE(outcome.error());
  EXPECT_EQ(outcome.item()->itemIdentifier(), "child");
  EXPECT_EQ(outcome.item()->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  // The progress returned is the client's own for the call, with a total of 1.
  EXPECT_EQ(progress.totalUnitCount(), 1);  // the client's progress
}

// No host is listening at first: even a {false, false} request fails with -1004 without a launch,
// shown by both the missing "launched" file and the absence of any "launching" line. Once a host
// answers with fault -32001, the lookup fails with -1005 and its completion runs exactly once.
TEST_F(FileProviderExtensionTest, LookupsFailWithTheMappedErrorsOfTheClient) {
  auto extension = makeExtension();
  // Nobody listening: -1004 at once, and the host app is not started even for an app's request.
  ItemOutcome unreachable;
  extension.item("x", {false, false}, unreachable.handler());
  ASSERT_TRUE(unreachable.wait());
  EXPECT_TRUE(unreachable.error()->is(platform::kFileProviderErrorDomain, -1004));
  EXPECT_FALSE(std::filesystem::exists(root / "launched"));
  for (const auto& message : logs.messages(LogLevel::defaultLevel)) {
    EXPECT_EQ(message.find("launching"), std::string::npos) << message;
  }
  // The host app's "no such item" fault.
  testsupport::FakeHostApp host(socketPath());
  // Every request gets a fault reply carrying its own id, so this host never returns an item.
  host.answerWith([](const std::string& request) {
    return std::vector<std::string>{
        testsupport::faultReply(testsupport::jsonIdOf(request).value(), -32001)};
  });
  ItemOutcome missing;
  extension.item("y", {}, missing.handler());
  ASSERT_TRUE(missing.wait());
  EXPECT_FALSE(missing.item());
  ASSERT_TRUE(missing.error());
  EXPECT_TRUE(missing.error()->is(platform::kFileProviderErrorDomain, -1005));
  EXPECT_EQ(missing.runs(), 1);
}

// invalidate() logs one line and nothing else. The extension is destroyed before the host even
// accepts, yet the call it started still completes with the host's reply. outcome lives outside
// the block so that it outlives the extension.
TEST_F(FileProviderExtensionTest, InvalidateLogsOneLineAndLeavesCallsInFlightToComplete) {
  testsupport::FakeHostApp host(socketPath());
  ItemOutcome outcome;
  {
    auto extension = makeExtension();
    extension.item("held", {}, outcome.handler());
    logs.clear();
    extension.invalidate();
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"extension invalidated"});
  }  // the object is gone; its call is not
  auto connection = host.accept(10s);
  ASSERT_TRUE(connection);
  auto request = connection->readLine(10s);
  ASSERT_TRUE(request);
  ASSERT_TRUE(connection->writeLine(testsupport::resultReply(
      *testsupport::jsonIdOf(*request), R"({"identifier":"held","filename":"h"})")));
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.item()->itemIdentifier(), "held");
}

// Every container kind, including an ordinary folder identifier, gets a non-null enumerator for
// each of the three request kinds. Each call logs exactly one info line naming the container and
// the requester name that requesterName gives.
TEST_F(FileProviderExtensionTest, EveryContainerGetsAnEnumeratorAndTheLogNamesWhoAsked) {
  auto extension = makeExtension();
  struct Case {
    fp::Request request;
    const char* requester;
  };
  for (const char* container :
       {fp::kRootContainerItemIdentifier, fp::kWorkingSetContainerItemIdentifier,
        fp::kTrashContainerItemIdentifier, "folder-1"}) {
    for (const auto& c : {Case{{true, false}, "macOS"}, Case{{false, true}, "Finder"},
                          Case{{false, false}, "an app"}}) {
      logs.clear();
      auto made = extension.enumerator(container, c.request);
      // The result is a variant; here it must hold the enumerator rather than an error, and the
      // enumerator must not be null.
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<fp::Enumerator>>(made));
      EXPECT_TRUE(std::get<std::shared_ptr<fp::Enumerator>>(made));
      EXPECT_EQ(infoLines(), std::vector<std::string>{std::string("enumerator for ") + container +
                                                      " for " + c.requester});
    }
  }
}

// Nobody listens: the enumerator of a system request answers at once that the host app cannot
// be reached, without starting it; that of any other request starts it (and, as the host app
// here never listens, fails the same way once it has waited for it).
TEST_F(FileProviderExtensionTest, OnlyAnEnumeratorForARequestOtherThanTheSystemsStartsTheHostApp) {
  // One extension serves all three cases; only the request flags differ between them.
  auto extension = makeExtension();
  struct Case {
    fp::Request request;
    bool launches;
  };
  for (const auto& c :
       {Case{{true, false}, false}, Case{{false, true}, true}, Case{{false, false}, true}}) {
    // The requester name doubles as the key under which the probe collects this enumeration's
    // events.
    const std::string name = requesterName(c.request);
    logs.clear();
    auto made = extension.enumerator("folder-1", c.request);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<fp::Enumerator>>(made));
    // Listing starts the call to the host app, and only then can a launch happen; creating the
    // enumerator alone connects nothing.
    std::get<std::shared_ptr<fp::Enumerator>>(made)->enumerateItems(probe.enumerationObserver(name),
                                                                    {});
    const auto events = probe.waitFor(name);
    ASSERT_TRUE(events) << name;
    // Whether or not the host app was launched, the single event must be the -1004 error, because
    // the fake script never listens.
    EXPECT_EQ(testsupport::describe(*events),
              std::vector<std::string>{"error NSFileProviderErrorDomain -1004"})
        << name;
    // The launch is logged before the connection is waited for, so before the answer.
    std::size_t launches = 0;
    for (const auto& message : logs.messages(LogLevel::defaultLevel)) {
      // rfind with position 0 only matches at the start, so this counts lines that begin with the
      // prefix.
      launches += message.rfind("launching the host app at ", 0) == 0;
    }
    EXPECT_EQ(launches, c.launches ? 1u : 0u) << name;
    // Only the non-launching case can check the file: when a launch happens, the script may have
    // created it.
    if (!c.launches) {
      EXPECT_FALSE(std::filesystem::exists(root / "launched")) << name;
    }
  }
  // Any fault the probe recorded during the enumerations fails the test here, after every case has
  // run.
  for (const auto& fault : probe.faults()) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace vessamoor
