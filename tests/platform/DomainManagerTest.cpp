// The domain manager stand-in in process: where and how often it completes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/domains/FileProviderManager.h"
#include "platform/semaphore/Semaphore.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCreationFailure.h"

namespace {

using platform::Error;
using platform::domains::FileProviderDomain;
using platform::domains::FileProviderManager;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Counts the calls of one completion handler and the thread of the first.
struct Calls {
  // Atomic because completions can run on other threads than the test's.
  std::atomic<int> count{0};
  // Written only by the first call, the one whose fetch_add sees 0.
  std::thread::id thread;
  std::optional<Error> error;
  // Signalled on every call; a wait returns after the first, and later calls show up only in
  // count.
  platform::Semaphore done;

  // The completion captures this, so the Calls object has to outlive every call of it.
  FileProviderManager::Completion handler() {
    return [this](std::optional<Error> e) {
      if (count.fetch_add(1) == 0) {
        thread = std::this_thread::get_id();
        error = std::move(e);
      }
      done.signal();
    };
  }
};

TEST(DomainManager, CompletesEachOperationOnceOnAThreadOfItsOwn) {
  TempDir state;
  // Keeps the domain state inside the temporary folder for the length of the test.
  ScopedEnv env("FILE_PROVIDER_STATE_DIR", state.path().string());
  const FileProviderDomain domain("io.vessamoor.desktop.library", "Vessamoor");

  Calls added;
  FileProviderManager::addDomain(domain, added.handler());
  added.done.wait();
  EXPECT_FALSE(added.error);
  // The completion ran on a thread other than the one that asked.
  EXPECT_NE(added.thread, std::this_thread::get_id());

  auto manager = FileProviderManager::managerForDomain(domain);
  ASSERT_TRUE(manager);
  Calls signalled, unknown;
  manager->signalEnumerator("root", signalled.handler());
  // Removing a domain that was never added fails with kDomainNotFoundErrorCode.
  FileProviderManager::removeDomain(FileProviderDomain("com.example.none", "None"),
                                    unknown.handler());
  // The two operations run at the same time and are awaited in either order.
  signalled.done.wait();
  unknown.done.wait();
  EXPECT_FALSE(signalled.error);
  ASSERT_TRUE(unknown.error);
  EXPECT_TRUE(unknown.error->is(platform::kFileProviderErrorDomain,
                                platform::domains::kDomainNotFoundErrorCode));

  // The root's location, then none once the domain is gone and its manager acts on nothing.
  platform::Semaphore located;
  std::optional<std::filesystem::path> root;
  manager->getUserVisibleURL(platform::domains::kRootContainerItemIdentifier,
                             [&](std::optional<std::filesystem::path> url, std::optional<Error>) {
                               root = std::move(url);
                               located.signal();
                             });
  located.wait();
  // The root's location is the state folder joined with CloudStorage and the domain's display
  // name.
  EXPECT_EQ(root, state / "CloudStorage/Vessamoor");

  Calls removed, afterwards;
  FileProviderManager::removeDomain(domain, removed.handler());
  removed.done.wait();
  EXPECT_FALSE(removed.error);
  // After removal the domain has no manager, but the one fetched earlier still exists; its
  // reconnect then fails with domain-not-found.
  EXPECT_FALSE(FileProviderManager::managerForDomain(domain));
  manager->reconnect(afterwards.handler());
  afterwards.done.wait();
  ASSERT_TRUE(afterwards.error);
  EXPECT_TRUE(afterwards.error->is(platform::kFileProviderErrorDomain,
                                   platform::domains::kDomainNotFoundErrorCode));

  // A second call would have come by now: every thread finished with its one call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Each of the five handlers must have been called exactly once.
  for (const Calls* c : {&added, &signalled, &unknown, &removed, &afterwards}) {
    EXPECT_EQ(c->count.load(), 1);
  }
}

// With no thread to start, an operation completes at once, here, with EAGAIN: still once.
TEST(DomainManager, WithoutAThreadAnOperationStillCompletesOnce) {
  TempDir state;
  ScopedEnv env("FILE_PROVIDER_STATE_DIR", state.path().string());
  Calls added;
  {
    // Thread creation fails only within this scope, so the ScopedEnv and the checks below are
    // unaffected.
    testsupport::ScopedThreadCreationFailure failure;
    FileProviderManager::addDomain(FileProviderDomain("io.example", "Example"), added.handler());
    // Already 1 with no wait, so the completion ran before addDomain returned.
    EXPECT_EQ(added.count.load(), 1);
  }
  EXPECT_EQ(added.thread, std::this_thread::get_id());
  ASSERT_TRUE(added.error);
  EXPECT_TRUE(added.error->is(platform::kPosixErrorDomain, EAGAIN));
  // The failed add writes no registry file.
  EXPECT_FALSE(std::filesystem::exists(state / "domains.json"));
}

TEST(DomainManager, DisplayNameMustBeOneFolderName) {
  TempDir state;
  ScopedEnv env("FILE_PROVIDER_STATE_DIR", state.path().string());
  // The display name becomes a folder under CloudStorage, so empty names, dot and dot-dot, and
  // names with a slash are refused, and no registry file is written.
  for (const char* name : {"", ".", "..", "a/b"}) {
    Calls added;
    FileProviderManager::addDomain(FileProviderDomain("io.example", name), added.handler());
    added.done.wait();
    EXPECT_TRUE(added.error) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(state / "domains.json"));
}

TEST(DomainManager, StateFolderFollowsTheVariables) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::optional<std::string> explicitFolder, xdg, home;
    std::optional<std::filesystem::path> folder;
  };
  // An empty FILE_PROVIDER_STATE_DIR falls through to XDG_STATE_HOME plus "file-provider"; an
  // empty XDG_STATE_HOME falls through to HOME plus ".local/state/file-provider"; with nothing set
  // there is no folder.
  const Case cases[] = {
      {d + "/s", d + "/x", d + "/h", dir / "s"},
      {"", d + "/x", d + "/h", dir / "x/file-provider"},
      {std::nullopt, "", d + "/h", dir / "h/.local/state/file-provider"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv s("FILE_PROVIDER_STATE_DIR", c.explicitFolder);
    ScopedEnv x("XDG_STATE_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    platform::Semaphore listed;
    std::optional<Error> error;
    FileProviderManager::getDomains(
        [&](std::vector<FileProviderDomain> domains, std::optional<Error> e) {
          EXPECT_TRUE(domains.empty());
          error = std::move(e);
          listed.signal();
        });
    listed.wait();
    // The list is empty either way, and an error comes back exactly when no state folder can be
    // found.
    EXPECT_EQ(error.has_value(), !c.folder.has_value());
    if (c.folder) {
      Calls added;
      FileProviderManager::addDomain(FileProviderDomain("io.example", "Example"), added.handler());
      added.done.wait();
      EXPECT_FALSE(added.error);
      // Adding a domain creates CloudStorage/Example under whichever folder was chosen.
      EXPECT_TRUE(std::filesystem::is_directory(*c.folder / "CloudStorage/Example"));
    }
  }
}

}  // namespace
