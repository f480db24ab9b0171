// The "status" command, run as the real program against registries laid out by the test.
#include <gtest/gtest.h>

#include "tests/domainctl/ToolRun.h"
#include "tests/support/TempDir.h"

namespace {

using domainctltest::jsonMembers;
using domainctltest::runTool;
using testsupport::TempDir;

// The three status members, kept as their JSON text, so "true" and "false" compare as strings. The
// defaulted == lets EXPECT_EQ compare all three at once.
struct Status {
  std::string registered, userEnabled, paused;
  bool operator==(const Status&) const = default;
};

// Lets gtest print both sides when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << "registered " << s.registered << ", userEnabled " << s.userEnabled << ", paused "
            << s.paused;
}

// Runs "status" and checks the line's form: one compact JSON object and one line feed.
Status statusOf(const std::filesystem::path& state) {
  const auto run = runTool({"status"}, state);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find_first_of(" \t\r"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  auto members = jsonMembers(run.out);
  // Exactly three members; any extra or missing one fails here.
  EXPECT_EQ(members.size(), 3u) << run.out;
  return Status{members["registered"], members["userEnabled"], members["paused"]};
}

// Builds one registry entry as JSON text. The identifier is inserted without escaping, so callers
// pass plain characters only.
std::string domain(const std::string& identifier, bool userEnabled, bool disconnected) {
  return "{\"identifier\":\"" + identifier +
         "\",\"displayName\":\"Vessamoor\",\"userEnabled\":" + (userEnabled ? "true" : "false") +
         ",\"disconnected\":" + (disconnected ? "true" : "false") + "}";
}

// Only an exact identifier match counts: other case or a trailing blank reads as not registered.
// With duplicates, the first exact match decides. In the last case the second entry (userEnabled
// false, disconnected true) gives {"true","false","true"}, and the third is ignored. "paused"
// follows the entry's disconnected flag.
TEST(DomainctlStatus, ComesFromTheDomainWithExactlyTheToolsIdentifier) {
  const std::string ours = "io.vessamoor.desktop.library";
  struct Case {
    std::string name;
    std::string domains;
    Status expected;
  };
  // Also expected when there is no registry file at all, which is no error for status.
  const Status none{"false", "false", "false"};
  const Case cases[] = {
      {"no registry at all", "", none},
      {"empty list", "[]", none},
      {"several, ours enabled",
       "[" + domain("com.example.other", false, true) + "," + domain(ours, true, false) + "]",
       {"true", "true", "false"}},
      {"several, ours switched off by the user",
       "[" + domain("com.example.other", true, true) + "," + domain(ours, false, false) + "]",
       {"true", "false", "false"}},
      {"ours paused", "[" + domain(ours, true, true) + "]", {"true", "true", "true"}},
      {"only other case and a trailing blank",
       "[" + domain("IO.Vessamoor.Desktop.Library", true, true) + "," +
           domain(ours + " ", true, true) + "]",
       none},
      {"the first of two entries counts",
       "[" + domain("IO.vessamoor.desktop.library", true, true) + "," + domain(ours, false, true) +
           "," + domain(ours, true, false) + "]",
       {"true", "false", "true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    // An empty domains string stands for "write no file".
    if (!c.domains.empty()) {
      testsupport::writeFile(state / "domains.json", "{\"domains\":" + c.domains + "}");
    }
    EXPECT_EQ(statusOf(state.path()), c.expected);
  }
}

// One folder through its whole life: add, pause, resume, a hand edit, pause, a repeated add, then
// removal.
TEST(DomainctlStatus, FollowsRegistrationPauseResumeAndTheUsersSwitch) {
  TempDir state;
  EXPECT_EQ(statusOf(state.path()), (Status{"false", "false", "false"}));
  ASSERT_EQ(runTool({"add-domain"}, state.path()).status, 0);
  EXPECT_EQ(statusOf(state.path()), (Status{"true", "true", "false"}));
  ASSERT_EQ(runTool({"pause"}, state.path()).status, 0);
  EXPECT_EQ(statusOf(state.path()), (Status{"true", "true", "true"}));
  ASSERT_EQ(runTool({"resume"}, state.path()).status, 0);
  EXPECT_EQ(statusOf(state.path()), (Status{"true", "true", "false"}));

  // The user switches the domain off; the tool never changes that flag.
  std::string registry = testsupport::readFile(state / "domains.json");
  const std::string enabled = "\"userEnabled\":true";
  ASSERT_NE(registry.find(enabled), std::string::npos) << registry;
  // The flag is changed in the file's text, as the user's switch would change it.
  registry.replace(registry.find(enabled), enabled.size(), "\"userEnabled\":false");
  testsupport::writeFile(state / "domains.json", registry);
  EXPECT_EQ(statusOf(state.path()), (Status{"true", "false", "false"}));
  // Neither pause nor a repeated add-domain resets userEnabled to true.
  ASSERT_EQ(runTool({"pause"}, state.path()).status, 0);
  ASSERT_EQ(runTool({"add-domain"}, state.path()).status, 0);
  EXPECT_EQ(statusOf(state.path()), (Status{"true", "false", "true"}));

  // After removal, status reports the default "none" again.
  ASSERT_EQ(runTool({"remove-domain"}, state.path()).status, 0);
  EXPECT_EQ(statusOf(state.path()), (Status{"false", "false", "false"}));
}

}  // namespace
