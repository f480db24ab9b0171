/*
 * Checks how an app group container's folder is chosen and made. appGroupContainersRoot picks a
 * root from APP_GROUP_CONTAINERS_DIR, then XDG_DATA_HOME, then HOME. appGroupContainerPath joins
 * the group identifier to that root and creates the folder. ScopedEnv holds each variable at a
 * case's value for one scope, and TempDir gives each test a folder of its own. The tests expect
 * absolute paths, mode 0700 folders, and no container for unsafe identifiers or for roots that
 * cannot hold one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/appgroup/AppGroupContainer.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kGroup = "T4KQ8W2NXE.group.io.vessamoor.desktop";

// Keeps the setuid, setgid and sticky bits as well as the permissions, so a comparison with 0700
// also fails when any special bit is set; a failed stat is reported and gives 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AppGroupContainer, RootChoiceFollowsTheVariables) {
  TempDir dir;
  struct Case {
    std::optional<std::string> containers, xdg, home;
    std::optional<std::filesystem::path> root;
  };
  const std::string d = dir.path().string();
  // An empty variable counts as unset: row two falls through to XDG_DATA_HOME plus
  // "group-containers", row four to HOME plus ".local/share/group-containers", and with HOME empty
  // or unset there is no root at all.
  const Case cases[] = {
      {d + "/c", d + "/x", d + "/h", dir / "c"},
      {"", d + "/x", d + "/h", dir / "x" / "group-containers"},
      {std::nullopt, d + "/x", d + "/h", dir / "x" / "group-containers"},
      {std::nullopt, "", d + "/h", dir / "h" / ".local/share/group-containers"},
      {std::nullopt, std::nullopt, d + "/h", dir / "h" / ".local/share/group-containers"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The three ScopedEnv objects live inside the loop body, so each case's variables are put back
  // before the next case sets its own.
  for (const auto& c : cases) {
    ScopedEnv a("APP_GROUP_CONTAINERS_DIR", c.containers);
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(platform::appGroupContainersRoot(), c.root);
    auto container = platform::appGroupContainerPath(kGroup);
    // Whenever a root exists, the container is exactly the root joined with the group identifier;
    // without a root there is no container.
    if (c.root) {
      ASSERT_TRUE(container.has_value());
      EXPECT_EQ(*container, *c.root / kGroup);
    } else {
      EXPECT_FALSE(container.has_value());
    }
  }
}

TEST(AppGroupContainer, CreatesPrivateFolderAndReturnsAbsolutePath) {
  TempDir dir;
  // None of the three levels exist yet, so the lookup has to create every missing folder on the
  // way.
  ScopedEnv a("APP_GROUP_CONTAINERS_DIR", (dir / "deep/er/root").string());
  auto container = platform::appGroupContainerPath(kGroup);
  ASSERT_TRUE(container);
  EXPECT_TRUE(container->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*container));
  EXPECT_EQ(modeOf(*container), 0700u);
  // The intermediate folders get mode 0700 too, not only the container itself.
  EXPECT_EQ(modeOf(dir / "deep"), 0700u);
  // A second lookup finds the same folder.
  EXPECT_EQ(platform::appGroupContainerPath(kGroup), container);
}

TEST(AppGroupContainer, RelativeRootBecomesAbsolute) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // A relative root is resolved against the current folder; the expected side is canonical, so
    // the comparison still holds when the temporary folder's path has symbolic links in it.
    ScopedEnv a("APP_GROUP_CONTAINERS_DIR", "rel");
    auto container = platform::appGroupContainerPath("g");
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, std::filesystem::canonical(dir.path()) / "rel" / "g");
  }
  std::filesystem::current_path(old);
}

TEST(AppGroupContainer, UnsafeIdentifiersAndBadRootsGiveNoContainer) {
  TempDir dir;
  ScopedEnv a("APP_GROUP_CONTAINERS_DIR", (dir / "root").string());
  // Empty, dot and dot-dot names, names with a slash or an embedded NUL, and absolute names all
  // give no container.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                         std::string("/abs"), std::string("a\0b", 3), std::string("../escape")}) {
    EXPECT_FALSE(platform::appGroupContainerPath(id)) << id;
  }
  // "../escape" must not create a folder beside the root either.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));

  // A root that is a file.
  testsupport::writeFile(dir / "file", "x");
  // Each later ScopedEnv overrides the earlier one while both are alive.
  ScopedEnv b("APP_GROUP_CONTAINERS_DIR", (dir / "file").string());
  EXPECT_FALSE(platform::appGroupContainerPath(kGroup));
  // A container name taken by a file.
  testsupport::writeFile(dir / "r2" / kGroup, "x");
  ScopedEnv c("APP_GROUP_CONTAINERS_DIR", (dir / "r2").string());
  EXPECT_FALSE(platform::appGroupContainerPath(kGroup));
  // A root that cannot be written.
  std::filesystem::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  ScopedEnv d("APP_GROUP_CONTAINERS_DIR", (dir / "ro").string());
  // The superuser is not held back by permission bits, so the check for a read-only root only runs
  // for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(platform::appGroupContainerPath(kGroup));
  }
}

}  // namespace
