// The JSON-RPC client end to end: the real transport over a real Unix-domain socket to a fake
// host app.

#include <gtest/gtest.h>
#include <malloc.h>
#include <simdjson.h>

#include <barrier>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/DecodingInput.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/TransportProbe.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::FakeHostApp;
using testsupport::parseRequest;

// The time-out test runs reply time-outs a thousand times faster: 30 s become 30 ms. The others
// keep the real ones, so that a slow machine cannot turn a reply into a time-out.
constexpr double kTimeoutScale = 0.001;

// What one completion received, how often it ran, and where.
template <class T>
struct Outcome : testsupport::CallbackProbe<std::optional<T>, std::optional<BackendError>> {
  // The first of the two arguments the completion was called with, as the probe recorded it: the
  // decoded result, which the tests expect to be empty whenever the call ended with an error.
  std::optional<T> result() const { return this->template argument<0>(); }
  std::optional<BackendError> error() const { return this->template argument<1>(); }
  // Compares the label of the queue the completion ran on with the connection queue's label; the
  // tests use it to check that completions arrive there and not on the thread that made the call.
  bool onConnectionQueue() const {
    return this->queueLabel() == testsupport::kConnectionQueueLabel;
  }
};

// Each test gets its own temporary containers directory, exported through
// APP_GROUP_CONTAINERS_DIR, so the socket path derived from it is private to the test; the client
// is built lazily so a test can change `settings` before its first call.
class BackendClientTest : public ::testing::Test {
 protected:
  BackendClientTest() {
    settings.launchDeadline = 500ms;
    settings.pollInterval = 50ms;
    // The lambda holds its own shared_ptr to the current sink, so reports keep reaching that sink
    // even after a test reassigns `reports`; a test that wants a fresh sink must also set
    // settings.report again before the next client is built.
    auto sink = reports;
    settings.report = [sink](std::string_view message) { sink->add(message); };
    // The app group's directory must exist under root before the client or a fake host derives the
    // socket path from it.
    std::filesystem::create_directories(root / kAppGroupIdentifier);
  }

  // After closeClient() the next call builds a new client from the settings as they are then,
  // which is how the per-case loops below give each case its own report sink.
  BackendClient& client() {
    if (!client_) client_ = std::make_unique<BackendClient>(settings);
    return *client_;
  }
  // Destroys the client: every call still waiting completes with hostNotConnected.
  void closeClient() { client_.reset(); }

  // The fake host and the client both derive the path from the same root, so they meet on the same
  // socket.
  std::filesystem::path socketPath() const { return testsupport::hostSocketPath(root); }

  // A host app that answers every request with `body(id)` as the whole reply line.
  std::unique_ptr<FakeHostApp> hostAnswering(std::function<std::string(const std::string&)> body) {
    auto host = std::make_unique<FakeHostApp>(socketPath());
    host->answerWith([body](const std::string& request) {
      // The id is dereferenced unchecked: every request the client sends carries one, as the first
      // test checks, so `body` always receives the request's id.
      return std::vector<std::string>{body(*testsupport::jsonIdOf(request))};
    });
    return host;
  }

  // Only error-level lines; the info lines such as "--> getItem" are left out.
  std::vector<std::string> errorLines() const { return logs.messages(LogLevel::error); }

  // A reply line of `members` and the "id": first, as the host app writes it, or last, where
  // only decoding the line finds it.
  enum class IdAt { first, last };
  // For id "X" and members `"result":null`: IdAt::first gives {"id":"X","result":null} and
  // IdAt::last gives {"result":null,"id":"X"}; tests run both so the client must find the id
  // wherever it stands.
  static std::string replyLine(IdAt at, const std::string& id, const std::string& members) {
    const std::string idMember = R"("id":")" + id + "\"";
    return at == IdAt::first ? "{" + idMember + "," + members + "}"
                             : "{" + members + "," + idMember + "}";
  }

  // Members are built in declaration order, so root is made from tmp and containersDir from root;
  // they are destroyed in reverse, after client_, which is declared last.
  testsupport::TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  testsupport::ScopedEnv containersDir{"APP_GROUP_CONTAINERS_DIR", root.string()};
  testsupport::ScopedLogCapture logs;
  std::shared_ptr<testsupport::ReportSink> reports = std::make_shared<testsupport::ReportSink>();
  BackendTransport::Settings settings;

 private:
  // Destroyed before every other member, so the client ends, and its waiting calls complete, while
  // the sinks, settings, environment and temporary directory still exist.
  std::unique_ptr<BackendClient> client_;
};

TEST_F(BackendClientTest, EachOperationSendsItsMethodAndExactlyItsParameters) {
  FakeHostApp host(socketPath());
  Outcome<std::vector<RemoteItem>> a, b, c;
  Outcome<RemoteItem> d, f, g, h, i;
  Outcome<RemoteItemContents> e;
  Outcome<RemoteDeletion> j, k;
  // All eleven calls are issued before the host accepts; the checks below expect them on one
  // connection, in the order they were made.
  client().listWorkingSetItems(a.handler());
  client().listItems(std::nullopt, false, b.handler());
  client().listItems("folder 1", false, c.handler());
  client().getItem("item/1", d.handler());
  client().fetchContents("NSFileProviderRootContainerItemIdentifier", false, e.handler());
  client().createItem("root", "Report.pdf", false, std::nullopt, std::nullopt, f.handler());
  client().createItem("p", "a.txt", false, "/staged/a.txt", "text/plain", g.handler());
  client().modifyItem("m", std::nullopt, std::nullopt, std::nullopt, std::nullopt, h.handler());
  client().modifyItem("m", "b.txt", "q", "/staged/b", "application/pdf", i.handler());
  client().deleteItem("x", false, j.handler());
  client().deleteItem("y", true, k.handler());

  struct Expected {
    std::string method;
    std::map<std::string, std::string> params;
  };
  // Parameter values are compared as the JSON text that was sent: strings keep their quotes,
  // booleans are bare, and an absent optional leaves no member at all, so listItems with no parent
  // sends no params and modifyItem with only an identifier sends just that; listWorkingSetItems
  // goes out as listItems with workingSet true, while fetchContents's boolean argument sends no
  // member.
  const std::vector<Expected> expected = {
      {"listItems", {{"workingSet", "true"}}},
      {"listItems", {}},
      {"listItems", {{"parentIdentifier", R"("folder 1")"}}},
      {"getItem", {{"identifier", R"("item/1")"}}},
      {"fetchContents", {{"identifier", R"("NSFileProviderRootContainerItemIdentifier")"}}},
      {"createItem",
       {{"parentIdentifier", R"("root")"}, {"filename", R"("Report.pdf")"}, {"isFolder", "false"}}},
      {"createItem",
       {{"parentIdentifier", R"("p")"},
        {"filename", R"("a.txt")"},
        {"isFolder", "false"},
        {"contentsPath", R"("/staged/a.txt")"},
        {"contentsMimeType", R"("text/plain")"}}},
      {"modifyItem", {{"identifier", R"("m")"}}},
      {"modifyItem",
       {{"identifier", R"("m")"},
        {"filename", R"("b.txt")"},
        {"parentIdentifier", R"("q")"},
        {"contentsPath", R"("/staged/b")"},
        {"contentsMimeType", R"("application/pdf")"}}},
      {"deleteItem", {{"identifier", R"("x")"}, {"recursive", "false"}}},
      {"deleteItem", {{"identifier", R"("y")"}, {"recursive", "true"}}},
  };

  auto connection = host.accept();
  ASSERT_TRUE(connection);
  const auto lines = connection->readLines(expected.size());
  ASSERT_EQ(lines.size(), expected.size());
  // Uppercase hexadecimal in the 8-4-4-4-12 groups of the textual UUID form.
  const std::regex idForm("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> ids;
  for (size_t n = 0; n < lines.size(); ++n) {
    // The encoder escapes "/".
    EXPECT_FALSE(std::regex_search(lines[n], std::regex(R"([^\\]/)"))) << lines[n];
    const auto request = parseRequest(lines[n]);
    EXPECT_EQ(request.jsonrpc, "2.0");
    EXPECT_EQ(request.method, expected[n].method) << n;
    EXPECT_EQ(request.params, expected[n].params) << lines[n];
    EXPECT_TRUE(std::regex_match(request.id, idForm)) << request.id;
    ids.insert(request.id);
  }
  // As many distinct ids as lines: no two requests shared an id.
  EXPECT_EQ(ids.size(), lines.size());
  // Each request logs one info line "--> <method>"; the first is the listItems that
  // listWorkingSetItems sent, the last the second deleteItem.
  std::vector<std::string> sent;
  for (const auto& m : logs.messages(LogLevel::info)) {
    if (m.rfind("--> ", 0) == 0) sent.push_back(m);
  }
  EXPECT_EQ(sent.size(), expected.size());
  EXPECT_EQ(sent.front(), "--> listItems");
  EXPECT_EQ(sent.back(), "--> deleteItem");

  // Unanswered, every call ends with the connection: once, on the connection queue.
  closeClient();
  // With nothing answered, each completion ran exactly once when the client was destroyed, and on
  // the connection queue.
  for (const auto* o : {&a, &b, &c}) EXPECT_TRUE(o->runs() == 1 && o->onConnectionQueue());
  for (const auto* o : {&d, &f, &g, &h, &i}) EXPECT_TRUE(o->runs() == 1 && o->onConnectionQueue());
  EXPECT_TRUE(e.runs() == 1 && e.onConnectionQueue());
  for (const auto* o : {&j, &k}) EXPECT_TRUE(o->runs() == 1 && o->onConnectionQueue());
}

TEST_F(BackendClientTest, ReplyTimeOutsFollowTheMethodTable) {
  // With the scale at 0.001, getItem, listItems and fetchContents wait 30 ms and deleteItem 150
  // ms.
  settings.replyTimeoutScale = kTimeoutScale;
  FakeHostApp host(socketPath());  // accepts, never answers
  Outcome<RemoteItem> get, create, modify;
  Outcome<std::vector<RemoteItem>> list, workingSet;
  Outcome<RemoteItemContents> fetch;
  Outcome<RemoteDeletion> remove;
  // Taken before the first call, so the measured times include making the connection; the checks
  // below are lower bounds only.
  const auto start = std::chrono::steady_clock::now();
  client().getItem("g", get.handler());
  // The first call makes the connection; the calls after the accept go out on it.
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  client().listItems("p", false, list.handler());
  client().listWorkingSetItems(workingSet.handler());
  client().fetchContents("f", false, fetch.handler());
  client().deleteItem("d", false, remove.handler());
  client().createItem("root", "n", true, std::nullopt, std::nullopt, create.handler());
  client().modifyItem("m", "n2", std::nullopt, std::nullopt, std::nullopt, modify.handler());

  // deleteItem has the longest scaled time-out, 150 ms, so it is awaited first and asserted.
  ASSERT_TRUE(remove.wait());
  EXPECT_TRUE(get.wait() && list.wait() && workingSet.wait() && fetch.wait());
  // A time-out never fires early: 30 s and 150 s, scaled.
  EXPECT_GE(get.at() - start, 30ms);
  EXPECT_GE(remove.at() - start, 150ms);
  EXPECT_EQ(get.error(), BackendError::timedOut());
  EXPECT_EQ(list.error(), BackendError::timedOut());
  EXPECT_EQ(workingSet.error(), BackendError::timedOut());
  EXPECT_EQ(fetch.error(), BackendError::timedOut());
  EXPECT_EQ(remove.error(), BackendError::timedOut());

  // Creation and modification wait without limit while the host app stays connected.
  std::this_thread::sleep_for(300ms);
  // 300 ms is twice the longest scaled time-out, so no reply time-out taken from the table has
  // ended these two.
  EXPECT_EQ(create.runs(), 0);
  EXPECT_EQ(modify.runs(), 0);

  // A timed-out call logs the same "did not reach the host app" line as a call made with nobody
  // listening.
  const auto errors = errorLines();
  for (const char* method : {"getItem", "listItems", "fetchContents", "deleteItem"}) {
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        std::string(method) + " did not reach the host app"),
              errors.end())
        << method;
  }
  // Compared as a set: the order of reports is not checked and duplicates collapse, so the five
  // timed-out calls give four texts, listItems and listWorkingSetItems both reporting listItems.
  std::set<std::string> reported;
  for (const auto& r : reports->messages()) reported.insert(r);
  EXPECT_EQ(reported, (std::set<std::string>{"the host app did not answer getItem in time",
                                             "the host app did not answer listItems in time",
                                             "the host app did not answer fetchContents in time",
                                             "the host app did not answer deleteItem in time"}));

  // Only a drop ends them; each completion ran once, on the connection queue.
  closeClient();
  // Destroying the client ends the calls that had no time-out with hostNotConnected.
  EXPECT_EQ(create.error(), BackendError::hostNotConnected());
  EXPECT_EQ(modify.error(), BackendError::hostNotConnected());
  for (int runs : {get.runs(), list.runs(), workingSet.runs(), fetch.runs(), remove.runs(),
                   create.runs(), modify.runs()}) {
    EXPECT_EQ(runs, 1);
  }
  EXPECT_TRUE(get.onConnectionQueue() && create.onConnectionQueue() && remove.onConnectionQueue());
}

// The error member wins over a result beside it; -32001 maps to itemNotFound and -32004 to
// permissionDenied, any other code to badResponse; a null result or error counts as absent, and
// only the "neither" outcome is reported.
TEST_F(BackendClientTest, ReplyHandlingDecidesBetweenResultAndError) {
  const std::string item = R"({"identifier":"a","filename":"A.txt"})";
  struct Case {
    std::string name;
    std::string members;                  // the reply's members after "id"
    std::optional<std::string> filename;  // the result's filename when one is expected
    std::optional<BackendError> error;
    bool reported;  // the badResponse text (or its decodable prefix) was reported
  };
  const std::string undecodable = "getItem answered with a body that could not be decoded: ";
  const std::string neither = "getItem answered with neither a result nor an error";
  const Case cases[] = {
      {"result", R"("result":)" + item, "A.txt", std::nullopt, false},
      {"fault beside a result",
       R"("result":)" + item + R"(,"error":{"code":-32001,"message":"gone"})", std::nullopt,
       BackendError::itemNotFound(), false},
      {"fault alone", R"("error":{"code":-32004,"message":"no","data":{"x":1}})", std::nullopt,
       BackendError::permissionDenied(), false},
      {"fault outside the protocol", R"("error":{"code":-1,"message":"odd"})", std::nullopt,
       BackendError::badResponse("the backend answered with code -1: odd"), false},
      {"result null", R"("result":null)", std::nullopt, BackendError::badResponse(neither), true},
      {"neither", R"("jsonrpc":"2.0")", std::nullopt, BackendError::badResponse(neither), true},
      {"both null", R"("result":null,"error":null)", std::nullopt,
       BackendError::badResponse(neither), true},
  };
  for (const auto& c : cases) {
    for (const IdAt at : {IdAt::first, IdAt::last}) {
      SCOPED_TRACE(c.name + (at == IdAt::first ? ", id first" : ", id last"));
      // Each pass starts a new client, after the host of the previous pass was destroyed at the
      // end of its iteration, so every case opens its own connection.
      closeClient();
      auto sink = std::make_shared<testsupport::ReportSink>();
      // A sink of its own per pass, set before client() builds the new client, so each pass sees
      // only its own reports.
      settings.report = [sink](std::string_view message) { sink->add(message); };
      logs.clear();
      auto host =
          hostAnswering([&c, at](const std::string& id) { return replyLine(at, id, c.members); });
      Outcome<RemoteItem> outcome;
      client().getItem("a", outcome.handler());
      ASSERT_TRUE(outcome.wait());
      EXPECT_EQ(outcome.runs(), 1);
      EXPECT_TRUE(outcome.onConnectionQueue());
      if (c.filename) {
        ASSERT_TRUE(outcome.result());
        EXPECT_EQ(outcome.result()->filename, *c.filename);
        EXPECT_FALSE(outcome.error());
      } else {
        EXPECT_FALSE(outcome.result());
        EXPECT_EQ(outcome.error(), c.error);
      }
      // Only cases marked reported carry an error, so c.error is never empty when it is
      // dereferenced here.
      EXPECT_EQ(sink->messages(), c.reported ? std::vector<std::string>{c.error->message()}
                                             : std::vector<std::string>{});
      // A reply that arrives and is handled, whatever its outcome, logs no error.
      EXPECT_TRUE(errorLines().empty());
    }
  }
}

// A line that only looks like the call's reply at its start never completes the call: the
// call takes the next line that is its reply, whatever the start of the first one promised.
TEST_F(BackendClientTest, LineThatOnlyStartsLikeTheReplyLeavesTheCallWaiting) {
  const std::string noId = "the host app sent a reply with no readable id";
  struct Case {
    std::string name;
    std::string first;  // "ID" stands for the request's id
    std::string logged;
    bool reported;
  };
  const Case cases[] = {
      {"not JSON after a good start",
       R"({"id":"ID","result":{"identifier":"a","filename":"A.txt"}} x)", noId, true},
      {"a bad escape deep inside", R"({"id":"ID","result":{"identifier":"a\q","filename":"A"}})",
       noId, true},
      {"an earlier id with an escaped name",
       R"({"\u0069d":"other","id":"ID","result":{"identifier":"a","filename":"A.txt"}})",
       "which nothing was waiting for", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closeClient();
    auto sink = std::make_shared<testsupport::ReportSink>();
    settings.report = [sink](std::string_view message) { sink->add(message); };
    logs.clear();
    auto host = std::make_unique<FakeHostApp>(socketPath());
    host->answerWith([&c](const std::string& request) {
      const std::string id = *testsupport::jsonIdOf(request);
      std::string first = c.first;
      // Only the first "ID" in the template is replaced by the request's id.
      first.replace(first.find("ID"), 2, id);
      return std::vector<std::string>{
          first, R"({"id":")" + id + R"(","result":{"identifier":"b","filename":"B.txt"}})"};
    });
    Outcome<RemoteItem> outcome;
    client().getItem("b", outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.runs(), 1);
    // The result must come from the second line, so a wrong completion shows its error text here.
    ASSERT_TRUE(outcome.result()) << outcome.error()->message();
    EXPECT_EQ(outcome.result()->filename, "B.txt");
    const auto errors = errorLines();
    // Exactly one error line per case, from the first line alone; the second line is handled
    // without one.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    EXPECT_EQ(sink->messages(),
              c.reported ? std::vector<std::string>{noId} : std::vector<std::string>{});
  }
}

TEST_F(BackendClientTest, UndecodableBodiesAreReportedWithTheFullDescription) {
  struct Case {
    std::string name, members, path;
  };
  const Case cases[] = {
      {"result without filename", R"("result":{"identifier":"a"})", "result.filename"},
      {"invalid result beside a valid fault",
       R"("result":{"identifier":1,"filename":"x"},"error":{"code":-32001,"message":"m"})",
       "result.identifier"},
      {"fault of the wrong form", R"("error":{"code":"-32001","message":"m"})", "error.code"},
      {"result not an object", R"("result":[])", "at result:"},
  };
  // The error message and the report both start with this sentence; only the report goes on to
  // name where decoding failed.
  const std::string prefix = "getItem answered with a body that could not be decoded: ";
  for (const auto& c : cases) {
    for (const IdAt at : {IdAt::first, IdAt::last}) {
      SCOPED_TRACE(c.name + (at == IdAt::first ? ", id first" : ", id last"));
      closeClient();
      auto sink = std::make_shared<testsupport::ReportSink>();
      settings.report = [sink](std::string_view message) { sink->add(message); };
      auto host =
          hostAnswering([&c, at](const std::string& id) { return replyLine(at, id, c.members); });
      Outcome<RemoteItem> outcome;
      client().getItem("a", outcome.handler());
      ASSERT_TRUE(outcome.wait());
      ASSERT_TRUE(outcome.error());
      EXPECT_EQ(outcome.error()->kind(), BackendError::Case::badResponse);
      const std::string text = outcome.error()->message();
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      // Something must follow the prefix, so an error of the prefix alone fails.
      EXPECT_GT(text.size(), prefix.size());
      ASSERT_EQ(sink->messages().size(), 1u);
      const std::string report = sink->messages()[0];
      EXPECT_EQ(report.rfind(prefix, 0), 0u) << report;
      // The report carries the full description, which names where decoding failed; the error
      // carries the short sentence.
      EXPECT_NE(report.find(c.path), std::string::npos) << report;
      // The report is the longer text, so the two must differ.
      EXPECT_NE(report, text);
    }
  }
}

// A big reply's text is freed before its completion runs, which may build much from what the
// reply held: neither the text nor any room reserved for it stays meanwhile.
TEST_F(BackendClientTest, BigReplysTextIsFreedBeforeItsCompletionRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep books of their own";
#endif
  // Longer than the texts whose parser a thread keeps, so that the parser goes with the text.
  constexpr std::size_t kJunkBytes = json::kKeptDecodingBytes;
  FakeHostApp host(socketPath());
  std::promise<std::size_t> mappedDuringCompletion;
  // mallinfo2().hblkhd is what glibc's malloc holds in mmap'd blocks; the completion records it
  // while it runs, or 0 when no item was decoded, which the assertion below rejects.
  client().getItem("a", [&](std::optional<RemoteItem> item, std::optional<BackendError>) {
    mappedDuringCompletion.set_value(item ? ::mallinfo2().hblkhd : 0);
  });
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  const auto id = testsupport::jsonIdOf(connection->readLine().value_or(""));
  ASSERT_TRUE(id);
  // The reply is made, a member that no record names, before the count starts.
  const std::string reply =
      testsupport::resultReply(*id, R"({"identifier":"a","filename":"A.txt","junk":")" +
                                        std::string(kJunkBytes, 'x') + R"("})") +
      "\n";
  // Measured after the reply string exists, so the test's own copy of the text is already in the
  // baseline.
  const std::size_t mappedBefore = ::mallinfo2().hblkhd;
  ASSERT_TRUE(connection->write(reply));
  const std::size_t mapped = mappedDuringCompletion.get_future().get();
  ASSERT_GT(mapped, 0u) << "the reply did not decode";
  // Big blocks are mapped one each; none of the reply's size may be left.
  EXPECT_LT(mapped, mappedBefore + kJunkBytes / 2);
}

TEST_F(BackendClientTest, ListAndDeletionResults) {
  // resultReply with no body answers with an empty result object.
  auto host = hostAnswering([](const std::string& id) { return testsupport::resultReply(id); });
  // An empty object is a valid deletion, but not a valid list.
  Outcome<RemoteDeletion> deletion;
  client().deleteItem("x", true, deletion.handler());
  ASSERT_TRUE(deletion.wait());
  ASSERT_TRUE(deletion.result());
  // An empty deletion object decodes to a deletion with no identifier.
  EXPECT_FALSE(deletion.result()->identifier);
  EXPECT_FALSE(deletion.error());

  closeClient();
  // The next host serves the same socketPath(), so the old client and host are both gone before it
  // is made.
  host.reset();
  host = hostAnswering(
      [](const std::string& id) { return R"({"id":")" + id + R"(","result":{"items":[]}})"; });
  Outcome<std::vector<RemoteItem>> empty;
  client().listItems("p", false, empty.handler());
  ASSERT_TRUE(empty.wait());
  ASSERT_TRUE(empty.result());
  EXPECT_TRUE(empty.result()->empty());
  EXPECT_FALSE(empty.error());

  closeClient();
  host.reset();
  host = hostAnswering([](const std::string& id) {
    return R"({"id":")" + id +
           R"(","result":{"items":[{"identifier":"2","filename":"b"},{"identifier":"1","filename":"a"}]}})";
  });
  Outcome<std::vector<RemoteItem>> two;
  client().listWorkingSetItems(two.handler());
  ASSERT_TRUE(two.wait());
  ASSERT_TRUE(two.result());
  ASSERT_EQ(two.result()->size(), 2u);
  EXPECT_EQ((*two.result())[0].identifier, "2");  // reply order kept
  // The second item was sent with no parentIdentifier and still comes back with "root".
  EXPECT_EQ((*two.result())[1].parentIdentifier, "root");
}

// No FakeHostApp is made here, so nothing listens at the socket path: the call fails with
// hostNotConnected, logs one error line, and reports nothing.
TEST_F(BackendClientTest, NobodyListeningFailsWithoutReport) {
  Outcome<RemoteItem> outcome;
  client().getItem("a", outcome.handler());
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.error(), BackendError::hostNotConnected());
  EXPECT_TRUE(outcome.onConnectionQueue());
  EXPECT_EQ(errorLines(), std::vector<std::string>{"getItem did not reach the host app"});
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(BackendClientTest, EncodingFailureCompletesOnTheCallingThreadBeforeReturning) {
  FakeHostApp host(socketPath());
  for (const char* method : {"getItem", "createItem"}) {
    SCOPED_TRACE(method);
    // A new sink, and settings.report pointed at it, before closeClient() lets client() build a
    // new client that uses it.
    reports = std::make_shared<testsupport::ReportSink>();
    closeClient();
    auto sink = reports;
    settings.report = [sink](std::string_view message) { sink->add(message); };
    logs.clear();
    Outcome<RemoteItem> outcome;
    const std::string bad = "caf\xC3";  // cut inside a character
    auto progress = std::string(method) == "getItem"
                        ? client().getItem(bad, outcome.handler())
                        : client().createItem("root", bad, false, std::nullopt, std::nullopt,
                                              outcome.handler());
    // Checked right after the call returns, with no wait: the encoding failure completed the call
    // before it returned.
    EXPECT_EQ(outcome.runs(), 1);
    EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
    // The progress that comes back is already complete, one unit of one.
    EXPECT_EQ(progress.completedUnitCount(), 1);
    EXPECT_EQ(progress.totalUnitCount(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_EQ(outcome.error()->kind(), BackendError::Case::badResponse);
    EXPECT_EQ(outcome.error()->message().rfind(std::string(method) + " could not be encoded: ", 0),
              0u);
    // The report names the encoder's error domain and code, while the error's message only has to
    // start with the method and "could not be encoded: ".
    EXPECT_EQ(reports->messages(),
              std::vector<std::string>{std::string(method) +
                                       " could not be encoded: NSCocoaErrorDomain 4866"});
    EXPECT_TRUE(logs.messages().empty());  // not even the "-->" line
  }
  // Neither call opened a connection, so the host has nothing to accept within 200 ms.
  EXPECT_FALSE(host.accept(200ms));  // nothing was sent
}

TEST_F(BackendClientTest, ProgressCompletesOnlyAfterTheHandlerReturned) {
  FakeHostApp host(socketPath());
  std::optional<platform::Progress> progress;
  std::mutex m;
  std::condition_variable done;
  int runs = 0;
  // -1 marks that the handler never read the progress.
  std::int64_t completedInside = -1;
  // The handler reads `progress` by reference; it is assigned from getItem's return before the
  // host answers, so it is set by the time the reply arrives.
  progress = client().getItem("a", [&](std::optional<RemoteItem>, std::optional<BackendError>) {
    std::lock_guard lock(m);
    ++runs;
    completedInside = progress->completedUnitCount();
    done.notify_all();
  });
  auto connection = host.accept();
  ASSERT_TRUE(connection);
  const auto line = connection->readLine();
  ASSERT_TRUE(line);
  // The request has been sent but not answered: none of its one unit is done yet.
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  progress->cancel();  // neither withdraws the request nor stops the completion
  connection->writeLine(testsupport::resultReply(*testsupport::jsonIdOf(*line),
                                                 R"({"identifier":"a","filename":"f"})"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, 30s, [&] { return runs > 0; }));
    // Read inside the handler, the progress was still at 0: it completes only once the handler has
    // returned.
    EXPECT_EQ(completedInside, 0);
  }
  closeClient();  // drains the connection queue
  // After the drain the progress shows the one unit done, and the handler ran only once despite
  // the cancel.
  EXPECT_EQ(progress->completedUnitCount(), 1);
  EXPECT_EQ(runs, 1);
}

// Eight threads, released together by the barrier, ask for shared() at once; every address must
// equal the first, so concurrent first use yields one instance.
TEST(BackendClientShared, OneInstanceForEveryThread) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<BackendClient*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      start.arrive_and_wait();
      seen[static_cast<size_t>(n)] = &BackendClient::shared();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vessamoor
