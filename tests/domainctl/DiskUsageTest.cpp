// The "disk-usage" command, run as the real program over folders laid out by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/domainctl/ToolRun.h"
#include "tests/support/TempDir.h"

namespace {

using domainctltest::allocatedBytes;
using domainctltest::jsonMembers;
using domainctltest::runTool;
using testsupport::TempDir;
using testsupport::writeFile;

// A state folder with the domain registered, its root folder, and the items the test names.
class DiskUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = state_ / "CloudStorage/Vessamoor";
    std::filesystem::create_directories(root_);
  }

  void registerItems(const std::string& itemsJson) {
    writeFile(state_ / "domains.json",
              "{\"domains\":[{\"identifier\":\"io.vessamoor.desktop.library\",\"displayName\":"
              "\"Vessamoor\",\"rootPath\":\"" +
                  root_.string() + "\",\"items\":" + itemsJson + "}]}");
  }

  // Runs "disk-usage" with `identifiers`, checks the line's form and answers its members,
  // "bytesByItemIdentifier" opened up as "item:<identifier>".
  std::map<std::string, std::string> diskUsage(const std::vector<std::string>& identifiers,
                                               bool asUnprivilegedUser = false) {
    std::vector<std::string> arguments{"disk-usage"};
    arguments.insert(arguments.end(), identifiers.begin(), identifiers.end());
    const auto run = runTool(arguments, state_.path(), asUnprivilegedUser);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find_first_of(" \t\r"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    auto members = jsonMembers(run.out);
    EXPECT_EQ(members.size(), 4u) << run.out;
    for (const auto& [identifier, value] : jsonMembers(members["bytesByItemIdentifier"])) {
      members["item:" + identifier] = value;
    }
    return members;
  }

  TempDir state_;
  std::filesystem::path root_;
};

std::string text(std::int64_t n) {
  return std::to_string(n);
}

TEST_F(DiskUsageTest, CountsAllocatedBytesOfRegularFilesOnly) {
  registerItems("{}");
  // A sparse file: 64 MiB long, one 4 KiB block written.
  const auto sparse = root_ / "sparse.bin";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), 4096);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  writeFile(root_ / ".hidden", std::string(10000, 'h'));
  writeFile(root_ / ".hidden-folder/inside.txt", std::string(5000, 'i'));
  writeFile(root_ / "docs/deep/er/note.txt", std::string(3000, 'n'));
  // Links to big things outside the root are neither followed nor counted.
  TempDir outside;
  writeFile(outside / "big/blob.bin", std::string(1 << 20, 'b'));
  std::filesystem::create_symlink(outside / "big/blob.bin", root_ / "link-to-file");
  std::filesystem::create_directory_symlink(outside / "big", root_ / "link-to-folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  const std::int64_t expected = allocatedBytes(sparse) + allocatedBytes(root_ / ".hidden") +
                                allocatedBytes(root_ / ".hidden-folder/inside.txt") +
                                allocatedBytes(root_ / "docs/deep/er/note.txt");
  ASSERT_LT(allocatedBytes(sparse), 64 << 20);
  ASSERT_GT(allocatedBytes(root_ / ".hidden-folder/inside.txt"), 0);

  auto usage = diskUsage({});
  EXPECT_EQ(usage["vessamoorBytes"], text(expected));
  EXPECT_EQ(usage["bytesByItemIdentifier"], "{}");

  struct statvfs volume {};
  ASSERT_EQ(::statvfs(root_.c_str(), &volume), 0);
  EXPECT_EQ(usage["volumeTotalBytes"],
            text(static_cast<std::int64_t>(volume.f_blocks * volume.f_frsize)));
  const auto available = std::stoll(usage["volumeAvailableBytes"]);
  EXPECT_GT(available, 0);
  EXPECT_LE(available, std::stoll(usage["volumeTotalBytes"]));
}

TEST_F(DiskUsageTest, MeasuresEachNamedItemBelowItsLocation) {
  TempDir outside;
  writeFile(outside / "secret/blob.bin", std::string(1 << 20, 's'));
  writeFile(outside / "secret/inner/blob.bin", std::string(1 << 20, 's'));
  // Paths that pass through a link, wherever it stands, lead nowhere: the link may point out.
  registerItems(
      "{\"docs\":\"docs\",\"a/b\":\"docs/sub\",\"single\":\"docs/a.txt\",\"gone\":\"missing\","
      "\"dotted\":\"docs/./sub/../sub\",\"climbs\":\"" +
      std::filesystem::relative(outside / "secret", root_).string() + "\",\"absolute\":\"" +
      (outside / "secret").string() +
      "\",\"empty\":\"\",\"linked\":\"docs/link\",\"through\":\"docs/link/.\",\"slash\":"
      "\"docs/link/\",\"beyond\":\"docs/link/inner\",\"top\":\"toplink/.\"}");
  writeFile(root_ / "docs/a.txt", std::string(7000, 'a'));
  writeFile(root_ / "docs/sub/b.txt", std::string(9000, 'b'));
  writeFile(root_ / "top.txt", std::string(100, 't'));
  std::filesystem::create_directory_symlink(outside / "secret", root_ / "docs/link");
  std::filesystem::create_directory_symlink(outside / "secret", root_ / "toplink");
  const auto a = allocatedBytes(root_ / "docs/a.txt");
  const auto b = allocatedBytes(root_ / "docs/sub/b.txt");
  const auto top = allocatedBytes(root_ / "top.txt");

  auto usage = diskUsage({"docs", "a/b", "single", "gone", "unknown", "climbs", "absolute", "empty",
                          "linked", "through", "slash", "beyond", "top", "dotted", "docs", "",
                          "\u00e9t\u00e9"});
  EXPECT_EQ(usage["vessamoorBytes"], text(a + b + top));
  EXPECT_EQ(usage["item:docs"], text(a + b));
  EXPECT_EQ(usage["item:a/b"], text(b));
  EXPECT_EQ(usage["item:dotted"], text(b));
  for (const char* nothing : {"single", "gone", "unknown", "climbs", "absolute", "empty", "linked",
                              "through", "slash", "beyond", "top", "", "\u00e9t\u00e9"}) {
    EXPECT_EQ(usage[std::string("item:") + nothing], "0") << nothing;
  }
  // Sixteen distinct identifiers; the repeated one stands once.
  EXPECT_EQ(jsonMembers(usage["bytesByItemIdentifier"]).size(), 16u);

  // On the wire a solidus is escaped and text beyond ASCII is plain UTF-8.
  const auto run = runTool({"disk-usage", "a/b", "\u00e9t\u00e9"}, state_.path());
  EXPECT_NE(run.out.find("\"a\\/b\":" + text(b)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"\u00e9t\u00e9\":0"), std::string::npos) << run.out;
}

TEST_F(DiskUsageTest, LeavesOutAFolderThatCannotBeReadAndGoesOn) {
  registerItems("{}");
  writeFile(root_ / "open/a.txt", std::string(6000, 'a'));
  writeFile(root_ / "closed/b.txt", std::string(6000, 'b'));
  writeFile(root_ / "z.txt", std::string(6000, 'z'));
  const auto expected = allocatedBytes(root_ / "open/a.txt") + allocatedBytes(root_ / "z.txt");
  std::filesystem::permissions(root_ / "closed", std::filesystem::perms::none);
  // Root reads every folder: run the tool as an ordinary user then, which needs the state
  // readable by it.
  const bool asUnprivilegedUser = ::geteuid() == 0;
  if (asUnprivilegedUser) {
    for (const auto& p : {state_.path(), state_ / "CloudStorage", root_, root_ / "open"}) {
      ::chmod(p.c_str(), 0755);
    }
    ::chmod((state_ / "domains.json").c_str(), 0644);
  }
  auto usage = diskUsage({}, asUnprivilegedUser);
  EXPECT_EQ(usage["vessamoorBytes"], text(expected));
}

TEST_F(DiskUsageTest, NeverWalksIntoAFolderSwappedForALinkDuringTheWalk) {
  registerItems("{}");
  // Inside, a thousand empty subfolders (nothing allocated); outside, the same names with a file
  // each. A thread keeps swapping the inside folder for a link to the outside one while the tool
  // walks, so any byte counted came from outside.
  TempDir outside, parking;
  for (int i = 0; i < 1000; ++i) {
    const auto name = "sub-" + std::to_string(i);
    std::filesystem::create_directories(root_ / "swapped" / name);
    writeFile(outside / name / "x", "x");
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto real = root_ / "swapped", parked = parking / "swapped";
    while (!stop) {
      ::rename(real.c_str(), parked.c_str());
      ::symlink(outside.path().c_str(), real.c_str());
      std::this_thread::yield();
      ::unlink(real.c_str());
      ::rename(parked.c_str(), real.c_str());
    }
  });
  for (int run = 0; run < 20; ++run) EXPECT_EQ(diskUsage({})["vessamoorBytes"], "0") << run;
  stop = true;
  swapper.join();
}

TEST_F(DiskUsageTest, FailsWithoutARootFolderOrWithAnIdentifierThatIsNotText) {
  registerItems("{}");
  const auto bad = runTool({"disk-usage", "ok", "\xff\xfe"}, state_.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "encoding the disk usage failed: The data couldn\u2019t be written because it "
            "isn\u2019t in the correct format.\n");

  std::filesystem::remove_all(root_);
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"disk-usage"}, {"disk-usage", "docs"}}) {
    const auto run = runTool(arguments, state_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "the Vessamoor location has no folder on disk\n");
  }
  // A root path that is a file is no folder either.
  writeFile(root_, "not a folder");
  EXPECT_EQ(runTool({"disk-usage"}, state_.path()).err,
            "the Vessamoor location has no folder on disk\n");
}

TEST(DomainctlDiskUsage, RegisteredByTheToolAndEmpty) {
  TempDir state;
  ASSERT_EQ(runTool({"add-domain"}, state.path()).status, 0);
  const auto run = runTool({"disk-usage"}, state.path());
  EXPECT_EQ(run.status, 0);
  auto members = jsonMembers(run.out);
  EXPECT_EQ(members["vessamoorBytes"], "0");
  EXPECT_EQ(members["bytesByItemIdentifier"], "{}");
}

}  // namespace
