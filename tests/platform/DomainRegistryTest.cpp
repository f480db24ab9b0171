// The registry file in process: what `update` does when the state folder is missing. No command
// of the tool reaches this with a change that succeeds on an empty list, so it is asked directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/domains/DomainRegistry.h"
#include "tests/support/FileSizeLimit.h"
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

// Adds a domain named `identifier` to the registry, creating its folder when missing.
std::optional<Error> addDomain(const DomainRegistry& registry, std::string identifier) {
  return registry.update(
      [&](std::vector<DomainRecord>& domains) {
        domains.emplace_back().identifier = identifier;
        return std::nullopt;
      },
      /*mayCreateFolder=*/true);
}

// A change that cannot be saved says why, and leaves the old file byte for byte and nothing
// else behind.
TEST(DomainRegistry, AChangeThatCannotBeSavedKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::string identifier;
    bool fileSizeLimited;
    std::int64_t code;
    std::string text;  // after "The domain registry "
  };
  const Case cases[] = {
      {"not valid UTF-8", "not \xff text", false, 4866,
       "couldn\u2019t be saved because a text in it isn\u2019t valid UTF-8."},
      {"a failed write", std::string(4096, 'x'), true, 256,
       "\u201c<file>\u201d couldn\u2019t be saved: File too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    const DomainRegistry registry(state.path());
    ASSERT_EQ(addDomain(registry, "io.example"), std::nullopt);
    const std::string before = testsupport::readFile(registry.file());
    std::optional<Error> error;
    {
      std::optional<testsupport::FileSizeLimit> limit;
      if (c.fileSizeLimited) limit.emplace(before.size() + 100);
      error = addDomain(registry, c.identifier);
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is("NSCocoaErrorDomain", c.code));
    std::string text = "The domain registry " + c.text;
    if (const auto at = text.find("<file>"); at != std::string::npos) {
      text.replace(at, 6, registry.file().string());
    }
    EXPECT_EQ(error->localizedDescription(), text);
    EXPECT_EQ(testsupport::readFile(registry.file()), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(state.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"domains.json", "domains.lock"}));
  }
}

// A registry file that is no regular file cannot be read, and says so at once: a FIFO that nobody
// writes is not waited on (that would hold every other process at the lock for good).
TEST(DomainRegistry, AFifoInPlaceOfTheFileIsUnreadableAtOnceAndKept) {
  TempDir state;
  const DomainRegistry registry(state.path());
  ASSERT_EQ(::mkfifo(registry.file().c_str(), 0600), 0);
  const std::string text = "The domain registry \u201c" + registry.file().string() +
                           "\u201d couldn\u2019t be read: Invalid argument.";
  const auto read = registry.read();
  ASSERT_TRUE(std::holds_alternative<Error>(read));
  EXPECT_TRUE(std::get<Error>(read).is("NSCocoaErrorDomain", 256));
  EXPECT_EQ(std::get<Error>(read).localizedDescription(), text);
  const auto error = registry.update([](auto&) { return std::nullopt; }, /*mayCreateFolder=*/true);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription(), text);
  EXPECT_TRUE(std::filesystem::is_fifo(registry.file()));
}

}  // namespace
