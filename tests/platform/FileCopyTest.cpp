#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/filecopy/FileCopy.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr CopyMethod kMethods[] = {CopyMethod::clone, CopyMethod::copyFileRange,
                                   CopyMethod::sendfile, CopyMethod::readWrite};

const char* nameOf(CopyMethod method) {
  switch (method) {
    case CopyMethod::clone:
      return "clone";
    case CopyMethod::copyFileRange:
      return "copy_file_range";
    case CopyMethod::sendfile:
      return "sendfile";
    case CopyMethod::readWrite:
      return "read/write";
  }
  return "?";
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t n = 0; n < size; ++n) text[n] = static_cast<char>((n * 7 + n / 65536) % 253);
  return text;
}

class FileCopyTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
};

TEST_F(FileCopyTest, EveryMethodCopiesWholeFiles) {
  // Sizes around the read/write buffer (128 KiB) and the kernel's chunks.
  const std::size_t sizes[] = {0, 1, 128 * 1024, 128 * 1024 + 1, 5 * 1024 * 1024 + 3};
  for (const auto method : kMethods) {
    for (const auto size : sizes) {
      SCOPED_TRACE(std::string(nameOf(method)) + ", " + std::to_string(size) + " bytes");
      const std::string contents = pattern(size);
      const auto source = tmp / ("source-" + std::to_string(size));
      if (!fs::exists(source)) testsupport::writeFile(source, contents);
      const auto copy =
          tmp / ("copy-" + std::to_string(static_cast<int>(method)) + "-" + std::to_string(size));
      EXPECT_EQ(copyFileContents(source, copy, method), std::nullopt);
      EXPECT_TRUE(testsupport::readFile(copy) == contents);
      EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(FileCopyTest, FilesWhoseSizeIsNotToldCopyWhole) {
  // /proc reports a size of 0 and copy_file_range copies nothing of it.
  const std::string expected = testsupport::readFile("/proc/version");
  ASSERT_FALSE(expected.empty());
  for (const auto method : kMethods) {
    SCOPED_TRACE(nameOf(method));
    const auto copy = tmp / ("version-" + std::to_string(static_cast<int>(method)));
    EXPECT_EQ(copyFileContents("/proc/version", copy, method), std::nullopt);
    EXPECT_EQ(testsupport::readFile(copy), expected);
  }
}

TEST_F(FileCopyTest, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string contents = pattern(2 * 1024 * 1024 + 11);
  const auto source = fs::path("/dev/shm") / tmp.path().filename();
  testsupport::writeFile(source, contents);
  const auto copy = tmp / "copy";
  const auto error = copyFileContents(source, copy);
  fs::remove(source);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_TRUE(testsupport::readFile(copy) == contents);
}

TEST_F(FileCopyTest, NothingExistingIsOverwritten) {
  testsupport::writeFile(tmp / "source", "new");
  testsupport::writeFile(tmp / "existing", "old");
  ::symlink((tmp / "link target").c_str(), (tmp / "dangling").c_str());
  for (const char* name : {"existing", "dangling"}) {
    SCOPED_TRACE(name);
    const auto error = copyFileContents(tmp / "source", tmp / name);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kPosixErrorDomain, EEXIST));
  }
  EXPECT_EQ(testsupport::readFile(tmp / "existing"), "old");
  EXPECT_FALSE(fs::exists(tmp / "link target"));
}

TEST_F(FileCopyTest, FailuresCarryTheFileSystemsError) {
  testsupport::writeFile(tmp / "source", "contents");
  fs::create_directories(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path source, destination;
    int error;
    std::string description;
  };
  const Case cases[] = {
      {tmp / "missing", tmp / "a", ENOENT, "No such file or directory"},
      {tmp / "folder", tmp / "b", EISDIR, "Is a directory"},
      {tmp / "fifo", tmp / "c", EINVAL, "Invalid argument"},
      {tmp / "source", tmp / "no folder" / "d", ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string() + " -> " + c.destination.string());
    const auto error = copyFileContents(c.source, c.destination);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code(), c.error);
    EXPECT_EQ(error->localizedDescription(), c.description);
    // A source that cannot be copied leaves no file behind.
    EXPECT_FALSE(fs::exists(c.destination));
  }
}

}  // namespace
}  // namespace platform
