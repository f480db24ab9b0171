#include <gtest/gtest.h>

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
  EXPECT_EQ(b.stringForInfoKey("Env"), "production");
  EXPECT_EQ(b.stringForInfoKey("Empty"), "");
  EXPECT_EQ(b.stringForInfoKey("Number"), std::nullopt);
  EXPECT_EQ(b.stringForInfoKey("Int"), std::nullopt);
  EXPECT_EQ(b.stringForInfoKey("Missing"), std::nullopt);
}

TEST(Bundle, MissingOrBrokenInfoPlistHasNoKeys) {
  TempDir dir;
  EXPECT_EQ(platform::Bundle(dir / "none").stringForInfoKey("A"), std::nullopt);
  writeFile(dir / "bad" / "Contents" / "Info.plist", "<plist><dict><key>A</key>");
  EXPECT_EQ(platform::Bundle(dir / "bad").stringForInfoKey("A"), std::nullopt);
  writeFile(dir / "array" / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(platform::Bundle(dir / "array").stringForInfoKey("A"), std::nullopt);
}

TEST(Bundle, ExecutableFromInfoPlist) {
  TempDir dir;
  writeInfoPlist(dir / "A.app", "<key>CFBundleExecutable</key><string>Host</string>");
  EXPECT_EQ(platform::Bundle(dir / "A.app").executablePath(),
            dir / "A.app" / "Contents" / "MacOS" / "Host");
  writeInfoPlist(dir / "B.app", "<key>CFBundleExecutable</key><string>../../x</string>");
  EXPECT_EQ(platform::Bundle(dir / "B.app").executablePath(), std::nullopt);
}

TEST(Bundle, MainBundleIsThreeAboveTheExecutableUnlessOverridden) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(platform::Bundle::main().bundlePath(), exe.parent_path().parent_path().parent_path());
  TempDir dir;
  platform::Bundle::setMainBundlePathForTesting(dir.path());
  EXPECT_EQ(platform::Bundle::main().bundlePath(), dir.path());
  platform::Bundle::setMainBundlePathForTesting({});
  EXPECT_EQ(platform::Bundle::main().bundlePath(), exe.parent_path().parent_path().parent_path());
}

}  // namespace
