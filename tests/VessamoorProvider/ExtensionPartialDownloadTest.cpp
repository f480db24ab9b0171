// The extension program ending while a download is under way: at the end of its input, on
// SIGTERM and on SIGKILL, where the temporary directory makes unnamed files and where it refuses
// them (so that a task file is named from the start). Nothing of the partial body stays in the
// program's temporary directory, except after a SIGKILL where files cannot be unnamed (as the
// README says).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/HttpServer.h"
#include "tests/support/UnnamedFileRefusal.h"

#ifndef VESSAMOOR_WITHOUT_UNNAMED_FILES
#error "the build names the launcher that refuses unnamed files"
#endif

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The file that process `pid` holds open in `folder`, as its link in /proc (a file made without a
// name has no other), or none.
std::optional<fs::path> openFileIn(pid_t pid, const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(prefix)) return entry.path();
  }
  return std::nullopt;
}

bool isTaskFileName(const std::string& name) {
  static const std::regex taskFile(R"(download-[A-Za-z0-9]{6}\.tmp)");
  return std::regex_match(name, taskFile);
}

// Run where the temporary directory makes unnamed files (false), or through the launcher that
// makes every file system refuse them (true).
class ExtensionPartialDownload : public ExtensionProgramTest,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  bool unnamedRefused() const { return GetParam(); }

  SystemDriver& startIn(const fs::path& programTmp) {
    if (!unnamedRefused()) return start({{"TMPDIR", programTmp.string()}});
    if (!bundle) bundle = layOutAppBundle(tmp.path(), kRecordingHostApp);
    SystemDriver::Options options;
    options.program = VESSAMOOR_WITHOUT_UNNAMED_FILES;
    options.arguments = {bundle->program.string()};
    options.environment = {{"APP_GROUP_CONTAINERS_DIR", root.string()},
                           {"TMPDIR", programTmp.string()},
                           {"SENTRY_DSN", std::nullopt},
                           {"JOURNAL_STREAM", std::nullopt}};
    program = std::make_unique<SystemDriver>(std::move(options));
    return *program;
  }
};

TEST_P(ExtensionPartialDownload, LeavesNoTaskFileUnlessKilledWhereFilesCannotBeUnnamed) {
  if (!unnamedRefused() && !makesUnnamedFiles(tmp.path())) {
    GTEST_SKIP() << "no unnamed files in " << tmp.path();
  }
  if (unnamedRefused()) {
    // The launcher's filter, tried on a thread that ends at once.
    int refused = -1;
    std::thread([&] { refused = refuseUnnamedFilesFromThisThreadOn(); }).join();
    if (refused != 0) GTEST_SKIP() << "no seccomp filter here: " << std::strerror(refused);
  }
  // A head that announces 1 MiB, 64 KiB of it, then nothing until the client has gone.
  HttpServer storage([](const HttpServer::Request&, HttpServer::Exchange& exchange) {
    if (exchange.sendHead(200, {}, 1024 * 1024)) exchange.send(std::string(64 * 1024, 'p'));
    exchange.waitForClientClose();
  });
  host().answerWith([url = storage.baseUrl() + "/partial"](const std::string& request) {
    JsonLine line(request);
    return std::vector<std::string>{resultReply(
        jsonIdOf(request).value_or(""), R"({"item":)" +
                                            remoteFile(line.text("/params/identifier"), "big.bin") +
                                            R"(,"downloadUrl":)" + jsonString(url) + "}")};
  });

  const struct {
    const char* name;
    std::function<void(SystemDriver&)> end;
    int status;
    bool leavesTheFile;
  } endings[] = {
      {"end of input", [](SystemDriver& system) { system.closeInput(); }, 0, false},
      {"SIGTERM", [](SystemDriver& system) { ::kill(system.pid(), SIGTERM); }, 128 + SIGTERM,
       false},
      // Nothing runs on SIGKILL: a file named from the start stays.
      {"SIGKILL", [](SystemDriver& system) { ::kill(system.pid(), SIGKILL); }, 128 + SIGKILL,
       unnamedRefused()},
  };
  std::size_t requests = 0;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const fs::path programTmp = tmp / ("program-tmp-" + std::to_string(requests));
    fs::create_directory(programTmp);
    auto& system = startIn(programTmp);
    ASSERT_TRUE(system.init()) << system.standardError();
    const auto fetch =
        system.call("fetchContents", R"("identifier":"big",)" + requestMember(false));
    ASSERT_TRUE(storage.waitForRequests(++requests, system.timeout()));
    // The task's file is made before its request is sent; its first bytes are the part of the
    // body.
    const auto taskFile = openFileIn(system.pid(), programTmp);
    ASSERT_TRUE(taskFile) << system.standardError();
    ASSERT_TRUE(waitUntilWritten(*taskFile, system.timeout())) << system.standardError();
    EXPECT_EQ(system.pendingLines(fetch), 0u);  // still under way
    const auto named = folderEntries(programTmp);
    if (unnamedRefused()) {
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(isTaskFileName(named[0])) << named[0];
    } else {
      EXPECT_EQ(named, std::vector<std::string>());
    }

    ending.end(system);
    EXPECT_EQ(system.waitForExit(), ending.status);
    EXPECT_EQ(folderEntries(programTmp), ending.leavesTheFile ? named : std::vector<std::string>());
    program.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(TaskFiles, ExtensionPartialDownload, ::testing::Bool(),
                         [](const auto& refused) {
                           return refused.param ? "NamedFromTheStart" : "UnnamedUntilTaken";
                         });

}  // namespace
}  // namespace testsupport
