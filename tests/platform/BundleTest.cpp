/*
 * Checks platform::Bundle, which reads a bundle's Contents/Info.plist. stringForInfoKey gives a
 * value only for string entries. executablePath joins CFBundleExecutable to Contents/MacOS. main()
 * finds the bundle three folders above the running executable unless a test path overrides it.
 * Missing, malformed or non-dictionary plists yield no keys, and so does a file that is not
 * regular or is too long.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/bundle/Bundle.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeInfoPlist;

TEST(Bundle, StringKeysOnlyWhenPresentAndText) {
  TempDir dir;
  auto bundle = dir / "X.appex";
  writeInfoPlist(bundle,
                 "<key>Env</key><string>production</string>\n"
                 "<key>Number</key><real>1.5</real>\n"
                 "<key>Int</key><integer>3</integer>\n"
                 "<key>Empty</key><string></string>\n");
  platform::Bundle b(bundle);
  // An empty string is still a value, which is different from an absent key.
  EXPECT_EQ(b.stringForInfoKey("Env"), "production");
  EXPECT_EQ(b.stringForInfoKey("Empty"), "");
  // Real and integer entries are not turned into text; they give no value.
  EXPECT_EQ(b.stringForInfoKey("Number"), std::nullopt);
  EXPECT_EQ(b.stringForInfoKey("Int"), std::nullopt);
  EXPECT_EQ(b.stringForInfoKey("Missing"), std::nullopt);
}

TEST(Bundle, MissingOrBrokenInfoPlistHasNoKeys) {
  TempDir dir;
  EXPECT_EQ(platform::Bundle(dir / "none").stringForInfoKey("A"), std::nullopt);
  // Truncated XML and a plist whose root is an array both give no keys, not an error.
  writeFile(dir / "bad" / "Contents" / "Info.plist", "<plist><dict><key>A</key>");
  EXPECT_EQ(platform::Bundle(dir / "bad").stringForInfoKey("A"), std::nullopt);
  writeFile(dir / "array" / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(platform::Bundle(dir / "array").stringForInfoKey("A"), std::nullopt);
}

// An Info.plist that is no regular file, or longer than 16 MiB, has no keys, and says so at once:
// a FIFO that nobody writes is not waited on, an endless device or a long file is not read.
TEST(Bundle, InfoPlistThatIsNoRegularFileOrTooLongHasNoKeys) {
  TempDir dir;
  std::filesystem::create_directories(dir / "fifo" / "Contents");
  // If the FIFO were opened for a blocking read, this line would hang because nothing ever writes
  // to it.
  ASSERT_EQ(::mkfifo((dir / "fifo" / "Contents" / "Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(platform::Bundle(dir / "fifo").stringForInfoKey("A"), std::nullopt);
  std::filesystem::create_directories(dir / "device" / "Contents");
  // The symlink is followed to a character device, which is not a regular file.
  std::filesystem::create_symlink("/dev/zero", dir / "device" / "Contents" / "Info.plist");
  EXPECT_EQ(platform::Bundle(dir / "device").stringForInfoKey("A"), std::nullopt);
  // Sparse, so that it takes no disk: 64 GiB of zeros.
  writeFile(dir / "long" / "Contents" / "Info.plist", "");
  // 64 shifted left by 30 is 68,719,476,736 bytes (64 GiB), far above the 16 MiB limit.
  std::filesystem::resize_file(dir / "long" / "Contents" / "Info.plist", std::uintmax_t{64} << 30);
  EXPECT_EQ(platform::Bundle(dir / "long").stringForInfoKey("A"), std::nullopt);
}

TEST(Bundle, ExecutableFromInfoPlist) {
  TempDir dir;
  writeInfoPlist(dir / "A.app", "<key>CFBundleExecutable</key><string>Host</string>");
  EXPECT_EQ(platform::Bundle(dir / "A.app").executablePath(),
            dir / "A.app" / "Contents" / "MacOS" / "Host");
  writeInfoPlist(dir / "B.app", "<key>CFBundleExecutable</key><string>../../x</string>");
  // An executable name that climbs out of Contents/MacOS with ".." gives no path.
  EXPECT_EQ(platform::Bundle(dir / "B.app").executablePath(), std::nullopt);
}

TEST(Bundle, MainBundleIsThreeAboveTheExecutableUnlessOverridden) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // For a path such as X.app/Contents/MacOS/exe, three parents up gives X.app.
  EXPECT_EQ(platform::Bundle::main().bundlePath(), exe.parent_path().parent_path().parent_path());
  TempDir dir;
  platform::Bundle::setMainBundlePathForTesting(dir.path());
  EXPECT_EQ(platform::Bundle::main().bundlePath(), dir.path());
  // An empty path clears the override, so later tests see the real main bundle again.
  platform::Bundle::setMainBundlePathForTesting({});
  EXPECT_EQ(platform::Bundle::main().bundlePath(), exe.parent_path().parent_path().parent_path());
}

}  // namespace
