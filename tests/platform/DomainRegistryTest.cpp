// The registry file in process: what `update` does when the state folder is missing. No command
// of the tool reaches this with a change that succeeds on an empty list, so it is asked directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/domains/DomainRegistry.h"
#include "tests/support/TempDir.h"

namespace {

using platform::Error;
using platform::domains::DomainRecord;
using platform::domains::DomainRegistry;
using testsupport::TempDir;

TEST(DomainRegistry, UpdateWithoutItsFolderRunsTheChangeOnceAndCreatesNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<Error>(std::vector<DomainRecord>&)> change;
    bool fails;
  };
  const Case cases[] = {
      {"leaves the list empty", [](auto&) { return std::nullopt; }, false},
      {"adds a domain",
       [](auto& domains) {
         domains.emplace_back().identifier = "io.example";
         return std::nullopt;
       },
       true},
      {"refuses", [](auto&) { return Error::posix(EPERM); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    const DomainRegistry registry(parent / "state");
    int calls = 0;
    std::size_t seen = 99;
    const auto error = registry.update(
        [&](std::vector<DomainRecord>& domains) {
          ++calls;
          seen = domains.size();
          return c.change(domains);
        },
        /*mayCreateFolder=*/false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(error.has_value(), c.fails);
    EXPECT_FALSE(std::filesystem::exists(parent / "state"));
  }
}

}  // namespace
