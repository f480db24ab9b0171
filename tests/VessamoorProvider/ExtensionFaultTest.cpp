// The extension program against a host app, a download server and disks that misbehave: each
// fault gives the answer that the program promises for it, and leaves nothing behind that it
// should not. The program runs with its time-outs scaled down (VESSAMOOR_TIMEOUT_SCALE).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/HttpServer.h"

#ifndef VESSAMOOR_IN_SMALL_TMPFS
#error "the build names the tmpfs launcher"
#endif

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// 30 s replies become 0.3 s, the 60 s download idle time-out 0.6 s.
constexpr const char* kTimeoutScale = "0.01";

std::string itemCall(const std::string& identifier) {
  return R"("identifier":)" + jsonString(identifier) + "," + requestMember(true);
}

std::string idOf(const std::string& request) {
  return jsonIdOf(request).value_or("<no id>");
}

// The "params" member `name` of a request, or empty.
std::string parameter(const std::string& request, const std::string& name) {
  simdjson::dom::parser parser;
  std::string_view value;
  if (parser.parse(request).at_pointer("/params/" + name).get_string().get(value) !=
      simdjson::SUCCESS) {
    return {};
  }
  return std::string(value);
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The files of `folder` once none is left, or those left after `timeout`. The session removes a
// refused body's file once the completion that answered has returned, so it may outlive the
// answer by a moment.
std::vector<std::string> filesLeftIn(const fs::path& folder, std::chrono::milliseconds timeout) {
  (void)waitUntilEmpty(folder, timeout);
  return filesIn(folder);
}

// Whether this process may mount a tmpfs in a mount namespace of its own (as root may).
bool mayMountTmpfs(const fs::path& folder) {
  return inChildProcess([&] {
           return ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                          ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0
                      ? std::string("yes")
                      : std::string("no");
         }) == "yes";
}

// Lowers the program's file size limit, so that a write beyond it fails (or, if the program
// did not guard against it, raises SIGXFSZ, which would end it).
bool limitFileSize(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

class ExtensionFault : public ExtensionProgramTest {
 protected:
  // Starts the program with its time-outs scaled down and its own temporary directory, through
  // the tmpfs launcher when `tmpfsArguments` ("<size>", "<folder>"..., "--") are given.
  SystemDriver& startScaled(std::vector<std::string> tmpfsArguments = {}) {
    if (!bundle) bundle = layOutAppBundle(tmp.path(), kRecordingHostApp);
    SystemDriver::Options options;
    options.program = bundle->program;
    if (!tmpfsArguments.empty()) {
      options.program = VESSAMOOR_IN_SMALL_TMPFS;
      options.arguments = std::move(tmpfsArguments);
      options.arguments.push_back(bundle->program.string());
      inNamespace = true;
    }
    options.environment = {{"APP_GROUP_CONTAINERS_DIR", root.string()},
                           {"TMPDIR", tmpdir.string()},
                           {"VESSAMOOR_TIMEOUT_SCALE", kTimeoutScale},
                           {"SENTRY_DSN", std::nullopt},
                           {"JOURNAL_STREAM", std::nullopt}};
    program = std::make_unique<SystemDriver>(std::move(options));
    EXPECT_TRUE(program->init()) << program->standardError();
    return *program;
  }

  // The host app: `decide` answers each request.
  FakeHostApp& faultyHost(HostDecision decide) {
    fs::create_directories(socketPath().parent_path());
    faulty = std::make_unique<FakeHostApp>(socketPath());
    faulty->serve(std::move(decide));
    return *faulty;
  }

  // The folder the program takes for its temporary directory, as the program sees it.
  fs::path programTmpdir() const {
    return !inNamespace ? tmpdir
                        : fs::path("/proc/" + std::to_string(program->pid()) + "/root") /
                              tmpdir.relative_path();
  }

  fs::path tmpdir = [this] {
    fs::create_directories(tmp / "program-tmp");
    return tmp / "program-tmp";
  }();
  bool inNamespace = false;
  std::unique_ptr<FakeHostApp> faulty;
};

// ---- The host app ----

// What the host does with the request of the call that meets the fault, what that call is
// answered, and what the log then holds.
struct HostFault {
  const char* name;
  std::function<HostAction(const std::string& request)> act;
  const char* expectedCode;  // the error code answered; empty: the item
  const char* expectedLog;
};

HostAction answerWith(std::vector<std::string> lines) {
  return HostAction::answer(std::move(lines));
}

std::string itemReply(const std::string& request) {
  return resultReply(idOf(request), remoteFile(parameter(request, "identifier"), "a.txt"));
}

TEST_F(ExtensionFault, EachHostFaultGivesItsAnswerAndTheNextCallIsServed) {
  const std::vector<HostFault> faults = {
      {"dies in the middle of a reply line",
       [](const std::string& r) { return HostAction::dieMidLine(itemReply(r), 50ms); }, "-1004",
       "the host app disconnected with 1 calls still waiting"},
      {"stalls", [](const std::string&) { return answerWith({}); }, "-1004", "did not answer "},
      {"answers bytes that are not UTF-8",
       [](const std::string& r) {
         return answerWith({"{\"id\":\"" + idOf(r) + "\",\"result\":\"\xff\xfe\"}"});
       },
       "-1004", "the host app sent a reply with no readable id"},
      {"answers a line that is not JSON",
       [](const std::string&) { return answerWith({"this is not JSON"}); }, "-1004",
       "the host app sent a reply with no readable id"},
      {"answers an id nobody asked for, then the call",
       [](const std::string& r) {
         return answerWith(
             {resultReply("00000000-0000-4000-8000-000000000000", "{}"), itemReply(r)});
       },
       "", "the host app answered 00000000-0000-4000-8000-000000000000, which nothing was"},
      {"answers twice",
       [](const std::string& r) {
         return answerWith({itemReply(r), itemReply(r)});
       },
       "", ", which nothing was waiting for"},
      {"answers after the time-out",
       [](const std::string& r) { return HostAction::answerLate({itemReply(r)}, 900ms); }, "-1004",
       ", which nothing was waiting for"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    program.reset();
    faulty.reset();
    // Held by the host, whose thread may still be answering when this turn of the loop ends.
    auto requests = std::make_shared<std::atomic<int>>(0);
    faultyHost([requests, act = fault.act](const std::string& request) {
      // The first request meets the fault; the ones after it are answered.
      return (*requests)++ == 0 ? act(request) : answerWith({itemReply(request)});
    });
    auto& system = startScaled();
    JsonLine answer(system.answer("item", itemCall("file-1")));
    if (*fault.expectedCode == '\0') {
      EXPECT_EQ(answer.text("/item/itemIdentifier"), "file-1") << answer.raw();
    } else {
      EXPECT_EQ(answer.text("/error/domain"), "NSFileProviderErrorDomain") << answer.raw();
      EXPECT_EQ(answer.at("/error/code"), fault.expectedCode) << answer.raw();
    }
    EXPECT_TRUE(system.waitForStandardError(fault.expectedLog)) << system.standardError();
    // The next call is served: after a death, on the new socket of the host app that came back.
    ASSERT_TRUE(faulty->waitUntilListening(system.timeout()));
    JsonLine next(system.answer("item", itemCall("file-2")));
    EXPECT_EQ(next.text("/item/itemIdentifier"), "file-2") << next.raw();
    EXPECT_EQ(faulty->connectionsAccepted(), faulty->disruptions().size() + 1);
  }
}

// A host app that closes between two lines (one that dies in the middle of one) fails every
// call still waiting, those without a time-out too, once; a call answered before keeps its answer.
TEST_F(ExtensionFault, AHostThatGoesFailsEveryWaitingCallOnce) {
  for (const auto kind : {HostAction::Kind::closeAfter, HostAction::Kind::dieMidLine}) {
    SCOPED_TRACE(kind == HostAction::Kind::closeAfter ? "closes" : "dies");
    program.reset();
    faulty.reset();
    auto& host = faultyHost([kind](const std::string& request) {
      if (parameter(request, "identifier") == "last") {
        return kind == HostAction::Kind::closeAfter
                   ? HostAction::closeAfter({itemReply(request)}, 100ms)
                   : HostAction::dieMidLine(itemReply(request), 100ms);
      }
      // The rest, the call without a time-out included, wait until the host goes.
      return answerWith({});
    });
    auto& system = startScaled();
    const auto waits = system.call("item", itemCall("waits"));
    const auto create = system.call(
        "createItem", R"("template":{"itemIdentifier":"t","parentItemIdentifier":"root",)"
                      R"("filename":"new.txt"},"fields":0,"options":0,)" +
                          requestMember(true));
    ASSERT_TRUE(host.waitForRequests(2, system.timeout()));
    const auto last = system.call("item", itemCall("last"));
    for (const auto id : {waits, create}) {
      JsonLine answer(system.nextLine(id));
      EXPECT_EQ(answer.at("/error/code"), "-1004") << answer.raw();
    }
    JsonLine lastAnswer(system.nextLine(last));
    if (kind == HostAction::Kind::closeAfter) {
      EXPECT_EQ(lastAnswer.text("/item/itemIdentifier"), "last") << lastAnswer.raw();
      EXPECT_TRUE(
          system.waitForStandardError("the host app disconnected with 2 calls still waiting"));
    } else {
      EXPECT_EQ(lastAnswer.at("/error/code"), "-1004") << lastAnswer.raw();
      EXPECT_TRUE(
          system.waitForStandardError("the host app disconnected with 3 calls still waiting"));
    }
    // Once each: nothing more comes for them (this sleep shows that nothing happens).
    std::this_thread::sleep_for(200ms);
    for (const auto id : {waits, create, last}) EXPECT_EQ(system.pendingLines(id), 0u);
    EXPECT_EQ(host.disruptions().size(), 1u);
  }
}

// ---- The download server ----

TEST_F(ExtensionFault, DownloadFaultsAreUnreachableAndLeaveNoFile) {
  const std::string body(64 * 1024, 'b');
  HttpServer server([&](const HttpServer::Request& request, HttpServer::Exchange& exchange) {
    if (request.target == "/cut") {
      // Half the body, then the connection closes.
      if (exchange.sendHead(200, {}, body.size())) exchange.send(body.substr(0, body.size() / 2));
    } else if (request.target == "/stall") {
      // Some bytes, then nothing until the client gives up.
      if (exchange.sendHead(200, {}, body.size())) exchange.send(body.substr(0, 100));
      exchange.waitForClientClose();
    } else if (request.target == "/missing") {
      exchange.sendHead(404, {}, 0);
    }
  });
  faultyHost([base = server.baseUrl()](const std::string& request) {
    const auto identifier = parameter(request, "identifier");
    return answerWith({resultReply(idOf(request), R"({"item":)" + remoteFile(identifier, "a.txt") +
                                                      R"(,"downloadUrl":)" +
                                                      jsonString(base + "/" + identifier) + "}")});
  });
  auto& system = startScaled();
  const std::pair<const char*, const char*> cases[] = {
      {"cut", "-1004"}, {"stall", "-1004"}, {"missing", "-2005"}};
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    JsonLine answer(system.answer("fetchContents", itemCall(path)));
    EXPECT_EQ(answer.at("/error/code"), code) << answer.raw();
    EXPECT_EQ(answer.at("/url"), "");
  }
  EXPECT_TRUE(system.waitForStandardError("downloading cut failed: "));
  EXPECT_TRUE(system.waitForStandardError("downloading stall failed: "));
  EXPECT_TRUE(system.waitForStandardError("downloading missing was refused by the storage"));
  EXPECT_EQ(filesLeftIn(programTmpdir(), system.timeout()), std::vector<std::string>());
}

// A body bigger than what the disk holds: on a small tmpfs when this process may mount one,
// else beyond the program's file size limit.
TEST_F(ExtensionFault, ABodyBiggerThanTheDiskIsUnreachableAndLeavesNoPartialFile) {
  HttpServer server([](const HttpServer::Request& request) {
    HttpServer::Response response;
    response.body = std::string(request.target == "/big" ? 1024 * 1024 : 1024, 'x');
    return response;
  });
  faultyHost([base = server.baseUrl()](const std::string& request) {
    const auto identifier = parameter(request, "identifier");
    return answerWith({resultReply(idOf(request), R"({"item":)" + remoteFile(identifier, "a.bin") +
                                                      R"(,"downloadUrl":)" +
                                                      jsonString(base + "/" + identifier) + "}")});
  });
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime keeps a file of its own in TMPDIR, which fills a small one.
  const bool tmpfs = false;
#else
  const bool tmpfs = mayMountTmpfs(tmpdir);
#endif
  auto& system = tmpfs ? startScaled({"256k", tmpdir.string(), "--"}) : startScaled();
  if (!tmpfs) {
    ASSERT_TRUE(limitFileSize(system.pid(), 256 * 1024));
  }
  JsonLine answer(system.answer("fetchContents", itemCall("big")));
  EXPECT_EQ(answer.at("/error/code"), "-1004") << answer.raw();
  EXPECT_TRUE(system.waitForStandardError("downloading big failed: "));
  EXPECT_EQ(filesLeftIn(programTmpdir(), system.timeout()), std::vector<std::string>());
  // The failed body's space was given back: a body that fits comes through.
  JsonLine small(system.answer("fetchContents", itemCall("small")));
  EXPECT_EQ(small.text("/item/itemIdentifier"), "small") << small.raw() << system.standardError();
  const auto files = filesIn(programTmpdir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(programTmpdir() / files[0]), 1024u);
}

// ---- Staging ----

class StagingFault : public ExtensionFault {
 protected:
  void SetUp() override {
    fs::create_directories(staging);
    writeFile(source, std::string(1024 * 1024, 's'));
    faultyHost([](const std::string& request) { return answerWith({itemReply(request)}); });
  }

  // Creates a file with `source`'s contents and modifies one; answers both.
  std::pair<std::string, std::string> createAndModify(SystemDriver& system) {
    const auto created = system.answer(
        "createItem", R"("template":{"itemIdentifier":"t","parentItemIdentifier":"root",)"
                      R"("filename":"big.bin"},"fields":7,"contents":)" +
                          jsonString(source.string()) + R"(,"options":0,)" + requestMember(true));
    const auto modified = system.answer(
        "modifyItem", R"("item":{"itemIdentifier":"file-9","parentItemIdentifier":"root",)"
                      R"("filename":"big.bin"},"changedFields":3,"contents":)" +
                          jsonString(source.string()) + R"(,"options":0,)" + requestMember(true));
    return {created.value_or(""), modified.value_or("")};
  }

  void expectStagingFailure(const std::pair<std::string, std::string>& answers, int error) {
    JsonLine created(answers.first);
    EXPECT_EQ(created.text("/error/domain"), "NSPOSIXErrorDomain") << created.raw();
    EXPECT_EQ(created.at("/error/code"), std::to_string(error));
    EXPECT_EQ(created.at("/fields"), "7");  // handed back as they came
    EXPECT_EQ(created.at("/item"), "");
    JsonLine modified(answers.second);
    EXPECT_EQ(modified.text("/error/domain"), "NSPOSIXErrorDomain") << modified.raw();
    EXPECT_EQ(modified.at("/error/code"), std::to_string(error));
    EXPECT_EQ(modified.at("/fields"), "3");
    EXPECT_TRUE(program->waitForStandardError("staging the contents of the new big.bin failed: "));
    EXPECT_TRUE(program->waitForStandardError("staging the new contents of big.bin failed: "));
    EXPECT_EQ(faulty->requestsRead(), 0u);  // nothing was sent
  }

  fs::path staging = root / kAppGroupIdentifier / "staged-uploads";
  fs::path source = tmp / "source.bin";
};

// Before the program ignored SIGXFSZ, the first copy beyond the limit ended it.
TEST_F(StagingFault, ACopyBeyondTheFileSizeLimitFailsWithEfbigAndTheProgramGoesOn) {
  auto& system = startScaled();
  ASSERT_TRUE(limitFileSize(system.pid(), 256 * 1024));
  expectStagingFailure(createAndModify(system), EFBIG);
  EXPECT_EQ(system.waitForExit(0ms), std::nullopt);
  // The partial copies stay, as every staged copy does.
  EXPECT_EQ(filesIn(staging).size(), 2u);
}

TEST_F(StagingFault, ACopyThatRunsOutOfSpaceFailsWithEnospc) {
  if (!mayMountTmpfs(staging)) GTEST_SKIP() << "this process may not mount a file system";
  auto& system = startScaled({"256k", staging.string(), "--"});
  expectStagingFailure(createAndModify(system), ENOSPC);
}

}  // namespace
}  // namespace testsupport
