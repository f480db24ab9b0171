// Many runs of the tool at once against one registry: every change lands, none is lost.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <thread>

#include "tests/domainctl/ToolRun.h"
#include "tests/support/TempDir.h"

namespace {

using domainctltest::runTool;
using testsupport::TempDir;

// Twenty processes start together, each adding one count. The words cycle in fours, so signal runs
// 10 times and each resolve command 5 times. Exact totals can only come out if each process's
// read-modify-write of the registry excludes the others.
TEST(DomainctlConcurrency, TwentyRunsAtOnceLoseNoUpdate) {
  TempDir state;
  ASSERT_EQ(runTool({"add-domain"}, state.path()).status, 0);

  const char* words[] = {"signal", "resolve-sign-in", "resolve-server-unreachable", "signal"};
  constexpr int kRuns = 20;
  // Each thread writes only its own slot in runs, and every thread is joined before the slots are
  // read.
  std::vector<domainctltest::ToolRun> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back(
        [&, i] { runs[static_cast<size_t>(i)] = runTool({words[i % 4]}, state.path()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }

  simdjson::dom::parser parser;
  simdjson::dom::element registry;
  // simdjson's get returns an error code, which is false on success.
  ASSERT_FALSE(parser.load((state / "domains.json").string()).get(registry));
  simdjson::dom::array domains;
  ASSERT_FALSE(registry["domains"].get(domains));
  ASSERT_EQ(domains.size(), 1u);
  const auto domain = domains.at(0);
  std::int64_t signals = 0, signIn = 0, unreachable = 0;
  EXPECT_FALSE(
      domain["signalCount"]["NSFileProviderWorkingSetContainerItemIdentifier"].get(signals));
  EXPECT_FALSE(domain["resolvedErrors"]["NSFileProviderErrorDomain -1000"].get(signIn));
  EXPECT_FALSE(domain["resolvedErrors"]["NSFileProviderErrorDomain -1004"].get(unreachable));
  EXPECT_EQ(signals, 10);
  EXPECT_EQ(signIn, 5);
  EXPECT_EQ(unreachable, 5);
  EXPECT_EQ(signals + signIn + unreachable, kRuns);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(state.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // domains.lock is expected to remain next to the registry; the sorted listing must be exactly
  // these three names.
  EXPECT_EQ(names, (std::vector<std::string>{"CloudStorage", "domains.json", "domains.lock"}));
}

}  // namespace
