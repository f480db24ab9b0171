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

// The program's completed units of call `id`'s progress (of 100), or none when none was answered.
std::optional<std::int64_t> completedUnits(SystemDriver& system, std::int64_t id) {
  JsonLine answer(system.answer("progress", R"("target":)" + std::to_string(id)));
  const auto completed = answer.at("/completed");
  if (completed.empty()) return std::nullopt;
  return std::stoll(completed);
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
    // The part of the body has been written once the fetch's progress shows it.
    const auto deadline = std::chrono::steady_clock::now() + system.timeout();
    std::optional<std::int64_t> completed;
    while ((completed = completedUnits(system, fetch)).value_or(0) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(completed.value_or(0), 0) << system.standardError();
    EXPECT_EQ(system.pendingLines(fetch), 0u);  // still under way

    ending.end(system);
    EXPECT_EQ(system.waitForExit(), ending.status);
    EXPECT_EQ(folderEntries(programTmp), std::vector<std::string>());
    program.reset();
  }
}

}  // namespace
}  // namespace testsupport
