/*
 * Checks replaceFileAtomically, which writes bytes in place of a file and returns an Error on
 * failure or nothing on success. Every test runs twice, once with FlushToDisk::yes and once with
 * FlushToDisk::no. The tests expect a new file with mode 0600, exact contents including NUL bytes
 * and empty text, no leftover temporary, and failures that carry a POSIX errno and leave the
 * folder as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/atomicfile/AtomicFile.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using testsupport::folderEntries;
using testsupport::readFile;

// Flushed to disk or not, a replacement leaves the same files behind, and fails the same way.
class ReplaceFileAtomically : public ::testing::TestWithParam<FlushToDisk> {
 protected:
  // Passes this run's flush choice, so the test bodies stay the same for both parameters.
  std::optional<Error> replace(const std::filesystem::path& file, std::string_view bytes) {
    return replaceFileAtomically(file, bytes, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Flushed, ReplaceFileAtomically,
                         ::testing::Values(FlushToDisk::yes, FlushToDisk::no),
                         [](const ::testing::TestParamInfo<FlushToDisk>& param) {
                           // Gives the two instantiations readable names in the test output
                           // instead of index numbers.
                           return param.param == FlushToDisk::yes ? "flushed" : "notFlushed";
                         });

TEST_P(ReplaceFileAtomically, CreatesThenReplacesWithNothingLeftBeside) {
  testsupport::TempDir tmp;
  const auto file = tmp / "state.json";
  EXPECT_EQ(replace(file, "first"), std::nullopt);
  EXPECT_EQ(readFile(file), "first");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Built with an explicit length of three so the NUL byte stays in, which shows the bytes are
  // written by length and not as a C string.
  EXPECT_EQ(replace(file, std::string("x\0y", 3)), std::nullopt);
  EXPECT_EQ(readFile(file), std::string("x\0y", 3));
  EXPECT_EQ(replace(file, ""), std::nullopt);
  EXPECT_EQ(readFile(file), "");
  // After three replacements, only the target is left in the folder: no temporary sits beside it.
  EXPECT_EQ(folderEntries(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST_P(ReplaceFileAtomically, FailureLeavesEverythingAsItWas) {
  testsupport::TempDir tmp;
  // No folder: the temporary cannot be made.
  auto failure = replace(tmp / "missing" / "state.json", "text");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(kPosixErrorDomain, ENOENT));
  EXPECT_EQ(failure->localizedDescription(), "No such file or directory");

  // A folder in the file's place: the rename fails after the whole text was written.
  std::filesystem::create_directories(tmp / "state.json" / "inside");
  failure = replace(tmp / "state.json", "text");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(kPosixErrorDomain, EISDIR)) << failure->code();
  // The failed rename leaves no temporary behind in the folder.
  EXPECT_EQ(folderEntries(tmp.path()), std::vector<std::string>{"state.json"});
  // The folder that stood in the file's place keeps its contents untouched.
  EXPECT_EQ(folderEntries(tmp / "state.json"), std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace platform
