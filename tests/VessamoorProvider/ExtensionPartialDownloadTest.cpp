// The extension program ending while a download is under way: at the end of its input, on
// SIGTERM and on SIGKILL. The partial body goes with the process; nothing of it stays in the
// program's temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/HttpServer.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Whether files may be made unnamed in `folder`; where they may not, a partial body has a name
// from the start and a killed program leaves it behind (as the README says).
bool makesUnnamedFiles(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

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

class ExtensionPartialDownload : public ExtensionProgramTest {};

TEST_F(ExtensionPartialDownload, LeavesNothingInTheTemporaryDirectoryHoweverTheProgramEnds) {
  if (!makesUnnamedFiles(tmp.path())) GTEST_SKIP() << "no unnamed files in " << tmp.path();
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
  } endings[] = {
      {"end of input", [](SystemDriver& system) { system.closeInput(); }, 0},
      {"SIGTERM", [](SystemDriver& system) { ::kill(system.pid(), SIGTERM); }, 128 + SIGTERM},
      {"SIGKILL", [](SystemDriver& system) { ::kill(system.pid(), SIGKILL); }, 128 + SIGKILL},
  };
  std::size_t requests = 0;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const fs::path programTmp = tmp / ("program-tmp-" + std::to_string(requests));
    fs::create_directory(programTmp);
    auto& system = start({{"TMPDIR", programTmp.string()}});
    ASSERT_TRUE(system.init());
    const auto fetch =
        system.call("fetchContents", R"("identifier":"big",)" + requestMember(false));
    ASSERT_TRUE(storage.waitForRequests(++requests, system.timeout()));
    // The task's file is made before its request is sent; its first bytes are the part of the
    // body.
    const auto taskFile = openFileIn(system.pid(), programTmp);
    ASSERT_TRUE(taskFile) << system.standardError();
    ASSERT_TRUE(waitUntilWritten(*taskFile, system.timeout())) << system.standardError();
    EXPECT_EQ(system.pendingLines(fetch), 0u);  // still under way

    ending.end(system);
    EXPECT_EQ(system.waitForExit(), ending.status);
    EXPECT_EQ(folderEntries(programTmp), std::vector<std::string>());
    program.reset();
  }
}

}  // namespace
}  // namespace testsupport
