// The command line and the seven domain commands, run as the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/domainctl/ToolRun.h"
#include "tests/support/TempDir.h"

namespace {

using domainctltest::runTool;
using testsupport::TempDir;

// Expected stderr when the words do not fit a command's form: no command at all, or extra words
// after any command but disk-usage, the only one that takes item identifiers.
const std::string kUsage =
    "usage: vessamoor-domainctl <add-domain|remove-domain|signal|resolve-sign-in|"
    "resolve-server-unreachable|pause|resume|status|disk-usage [item identifier...]>\n";
// Expected stderr from a command that needs the domain's manager while no domain is registered.
// The dash is one character but three bytes of UTF-8.
const std::string kNoManager =
    "no manager for the domain \u2014 register it with add-domain first\n";

using testsupport::readFile;

// Two kinds of misuse, both exiting 2 with empty stdout. A wrong word count prints the usage line.
// A single unknown word is echoed back verbatim, so matching is exact: no case folding, no
// trimming of blanks and no prefix matching.
TEST(DomainctlCommandLine, WordsThatFormNoCommandExitWithStatusTwo) {
  TempDir state;
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // "frobnicate x y" yields the usage line rather than "unknown command", so with extra words the
  // form is reported before the word. An empty extra word ("pause", "") still counts as one.
  const Case cases[] = {
      {{}, kUsage},
      {{"status", "x"}, kUsage},
      {{"add-domain", "io.vessamoor.desktop.library"}, kUsage},
      {{"pause", ""}, kUsage},
      {{"frobnicate", "x", "y"}, kUsage},
      {{"Status"}, "unknown command Status\n"},
      {{"ADD-DOMAIN"}, "unknown command ADD-DOMAIN\n"},
      {{"--help"}, "unknown command --help\n"},
      {{"-h"}, "unknown command -h\n"},
      {{" status"}, "unknown command  status\n"},
      {{"status "}, "unknown command status \n"},
      {{"stat"}, "unknown command stat\n"},
      {{"disk"}, "unknown command disk\n"},
      {{""}, "unknown command \n"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(c.arguments, state.path());
    // The expected stderr labels each case, since it is the field that tells the cases apart.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Nothing was asked of the platform, so nothing was registered.
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

// On an empty state folder, every command that needs the manager fails with status 1 and the same
// message, including disk-usage with identifiers. remove-domain fails differently: it passes on
// the platform's not-registered error, with the identifier in curly quotes.
TEST(DomainctlCommandLine, ManagerCommandsNeedARegisteredDomain) {
  TempDir state;
  const std::vector<std::vector<std::string>> commands = {
      {"signal"}, {"resolve-sign-in"}, {"resolve-server-unreachable"}, {"pause"},
      {"resume"}, {"disk-usage"},      {"disk-usage", "a", "b"},
  };
  for (const auto& command : commands) {
    const auto run = runTool(command, state.path());
    SCOPED_TRACE(command[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNoManager);
    EXPECT_EQ(kNoManager.size(), 64u);  // 61 characters and one line feed; the dash takes 3 bytes
  }
  const auto removal = runTool({"remove-domain"}, state.path());
  EXPECT_EQ(removal.status, 1);
  EXPECT_EQ(removal.out, "");
  EXPECT_EQ(
      removal.err,
      "removing the domain failed: The domain \u201cio.vessamoor.desktop.library\u201d is not "
      "registered.\n");
  // None of these failures creates the registry file.
  EXPECT_FALSE(std::filesystem::exists(state / "domains.json"));
}

// All commands share one state folder, in order. A second add-domain still succeeds and leaves a
// single entry. The final pause leaves the domain disconnected with the pause reason, while the
// earlier resume shows that pausing can be undone.
TEST(DomainctlCommandLine, EveryDomainCommandWritesItsSuccessLine) {
  TempDir state;
  struct Case {
    std::string word;
    std::string out;
  };
  const Case cases[] = {
      {"add-domain", "domain Vessamoor registered\n"},
      {"add-domain", "domain Vessamoor registered\n"},
      {"signal", "signalled the working set\n"},
      {"resolve-sign-in", "signalled the sign-in resolved\n"},
      {"resolve-server-unreachable", "signalled the host app reachable\n"},
      {"pause", "sync paused\n"},
      {"resume", "sync resumed\n"},
      {"pause", "sync paused\n"},
  };
  for (const auto& c : cases) {
    const auto run = runTool({c.word}, state.path());
    SCOPED_TRACE(c.word);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // add-domain creates the root folder, named after the display name, under CloudStorage.
  EXPECT_TRUE(std::filesystem::is_directory(state / "CloudStorage/Vessamoor"));
  const auto registry = readFile(state / "domains.json");
  // The fragments are matched against the raw file text, so they rely on the registry being
  // written compactly, with no blanks between tokens.
  for (const char* fragment : {
           "\"identifier\":\"io.vessamoor.desktop.library\"",
           "\"displayName\":\"Vessamoor\"",
           "\"disconnected\":true",
           "\"disconnectReason\":\"Sync is paused. Resume it from the Vessamoor icon in the menu "
           "bar.\"",
           "\"signalCount\":{\"NSFileProviderWorkingSetContainerItemIdentifier\":1}",
           "\"NSFileProviderErrorDomain -1000\":1",
           "\"NSFileProviderErrorDomain -1004\":1",
       }) {
    EXPECT_NE(registry.find(fragment), std::string::npos) << fragment << " in " << registry;
  }
  // Registered once, however often it was added.
  EXPECT_EQ(registry.find("io.vessamoor.desktop.library"),
            registry.rfind("io.vessamoor.desktop.library"));

  // remove-domain drops only the registry entry.
  const auto removal = runTool({"remove-domain"}, state.path());
  EXPECT_EQ(removal.status, 0);
  EXPECT_EQ(removal.out, "domain Vessamoor removed\n");
  EXPECT_EQ(removal.err, "");
  // Without its registration the domain has no manager any more; its files stay.
  EXPECT_EQ(runTool({"pause"}, state.path()).err, kNoManager);
  EXPECT_TRUE(std::filesystem::is_directory(state / "CloudStorage/Vessamoor"));
}

// Counts saturate at the int64 maximum instead of failing. The working-set count starts at
// 9223372036854775806; the first signal takes it to 9223372036854775807, and the second leaves it
// there. The -1000 key starts at the maximum and stays there. The absent -1004 key starts at 1.
TEST(DomainctlCommandLine, CountsStayAtTheLargestNumberAHandEditedFileHolds) {
  TempDir state;
  const std::string largest = "9223372036854775807";
  testsupport::writeFile(
      state / "domains.json",
      "{\"domains\":[{\"identifier\":\"io.vessamoor.desktop.library\",\"displayName\":"
      "\"Vessamoor\",\"signalCount\":{\"NSFileProviderWorkingSetContainerItemIdentifier\":"
      "9223372036854775806},\"resolvedErrors\":{\"NSFileProviderErrorDomain -1000\":" +
          largest + "}}]}");
  // Every run must still exit 0, so reaching the ceiling is no error.
  for (const char* word : {"signal", "signal", "resolve-sign-in", "resolve-server-unreachable"}) {
    const auto run = runTool({word}, state.path());
    SCOPED_TRACE(word);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  const auto registry = readFile(state / "domains.json");
  for (const std::string& fragment : {
           "\"NSFileProviderWorkingSetContainerItemIdentifier\":" + largest,
           "\"NSFileProviderErrorDomain -1000\":" + largest,
           std::string("\"NSFileProviderErrorDomain -1004\":1"),
       }) {
    EXPECT_NE(registry.find(fragment), std::string::npos) << fragment << " in " << registry;
  }
}

// A registry that does not match the expected shape fails every command that reads it with status
// 1. Each command has its own prefix, and all share one reason that names the file. The cases
// cover broken syntax as well as wrong structure: domains not a list, an entry without an
// identifier, a non-boolean userEnabled, and an item mapped to a number.
TEST(DomainctlCommandLine, UnreadableRegistryFailsEveryCommandAndIsKeptAsItWas) {
  const std::string corruptions[] = {
      "{",
      "not json",
      "{\"domains\":{}}",
      "{\"domains\":[{\"displayName\":\"Vessamoor\"}]}",
      "{\"domains\":[{\"identifier\":\"io.vessamoor.desktop.library\",\"userEnabled\":\"yes\"}]}",
      "{\"domains\":[{\"identifier\":\"io.vessamoor.desktop.library\",\"items\":{\"a\":1}}]}",
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string prefix;
  };
  const Case cases[] = {
      {{"add-domain"}, "adding the domain failed: "},
      {{"remove-domain"}, "removing the domain failed: "},
      {{"signal"}, "signalling the working set failed: "},
      {{"resolve-sign-in"}, "signalling the sign-in resolved failed: "},
      {{"resolve-server-unreachable"}, "signalling the host app reachable failed: "},
      {{"pause"}, "pausing sync failed: "},
      {{"resume"}, "resuming sync failed: "},
      {{"status"}, "listing the domains failed: "},
  };
  for (const auto& corrupt : corruptions) {
    // A fresh folder per corruption, so one broken file cannot affect the next case.
    TempDir state;
    testsupport::writeFile(state / "domains.json", corrupt);
    // The reason embeds the actual registry path, so it is built per folder.
    const std::string reason = "The domain registry \u201c" + (state / "domains.json").string() +
                               "\u201d couldn\u2019t be read because it isn\u2019t in the correct "
                               "format.\n";
    for (const auto& c : cases) {
      const auto run = runTool(c.arguments, state.path());
      SCOPED_TRACE(corrupt + " / " + c.arguments[0]);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.prefix + reason);
    }
    // The location request fails as well, so there is no root folder to measure.
    const auto usage = runTool({"disk-usage"}, state.path());
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "the Vessamoor location has no folder on disk\n");
    // After all nine runs, the file still holds exactly the bytes written.
    EXPECT_EQ(readFile(state / "domains.json"), corrupt);
  }
}

// A directory in place of the registry file is a read failure, not a format failure: the message
// carries the system's error text instead.
TEST(DomainctlCommandLine, RegistryThatCannotBeReadIsReportedAsSuch) {
  TempDir state;
  std::filesystem::create_directories(state / "domains.json");
  const auto run = runTool({"status"}, state.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "listing the domains failed: The domain registry \u201c" +
                         (state / "domains.json").string() +
                         "\u201d couldn\u2019t be read: Is a directory.\n");
  // add-domain fails too and does not replace the directory with a file.
  EXPECT_EQ(runTool({"add-domain"}, state.path()).status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(state / "domains.json"));
}

}  // namespace
