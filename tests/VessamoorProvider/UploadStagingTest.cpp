// Staging new contents in the app group container, and the MIME types sent with them.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/UploadStaging.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace fs = std::filesystem;
using testsupport::inChildProcess;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// `size` bytes that differ from one block to the next, so that a misplaced block shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Each byte is taken modulo 251 so it fits a char, and the n / 4096 term adds one more for every
  // 4096-byte block, so a block copied to the wrong offset does not match.
  for (std::size_t n = 0; n < size; ++n) text[n] = static_cast<char>((n * 131 + n / 4096) % 251);
  return text;
}

// "<domain> <code>" of a failed staging, or "staged <path>".
std::string outcomeOf(const std::variant<fs::path, platform::Error>& staged) {
  // A failure is shown as its error domain and numeric code, the form that every expected string
  // in these tests is written in; a success is shown with its staged path.
  if (const auto* error = std::get_if<platform::Error>(&staged)) {
    return error->domain() + " " + std::to_string(error->code());
  }
  return "staged " + std::get<fs::path>(staged).string();
}

// The expected text for an errno reported in NSPOSIXErrorDomain, formatted as outcomeOf formats a
// failure.
std::string posix(int code) {
  return "NSPOSIXErrorDomain " + std::to_string(code);
}

// Each test gets a fresh temporary folder and points APP_GROUP_CONTAINERS_DIR at a folder inside
// it that does not exist yet, so staging lands under root, the app group identifier and
// staged-uploads.
class UploadStagingTest : public ::testing::Test {
 protected:
  fs::path staging() const { return root / kAppGroupIdentifier / "staged-uploads"; }
  std::vector<fs::path> stagedFiles() const {
    std::vector<fs::path> files;
    // The error_code overload makes a missing staging folder read as no files instead of throwing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(staging(), error))
      files.push_back(entry.path());
    return files;
  }
  fs::path source(const std::string& name, const std::string& text) const {
    testsupport::writeFile(tmp / name, text);
    return tmp / name;
  }

  TempDir tmp;
  fs::path root = tmp / "group containers";
  // Kept in an optional so that a test can drop the variable and set it again to another place.
  std::optional<ScopedEnv> containersDir{std::in_place, "APP_GROUP_CONTAINERS_DIR", root.string()};
};

TEST_F(UploadStagingTest, EachStagingIsAWholeCopyUnderAFreshName) {
  // A size that is not a whole number of 4096-byte blocks, so the copy must also carry a short
  // last piece.
  const std::string contents = pattern(3 * 1024 * 1024 + 7);
  const auto from = source("big.bin", contents);
  struct stat before {};
  ASSERT_EQ(::stat(from.c_str(), &before), 0);

  // Neither the container nor the staging folder exists yet.
  const auto first = stageContentsForUpload(from);
  const auto second = stageContentsForUpload(from);
  ASSERT_TRUE(std::holds_alternative<fs::path>(first)) << outcomeOf(first);
  ASSERT_TRUE(std::holds_alternative<fs::path>(second)) << outcomeOf(second);
  // Staged names must be upper-case UUIDs: 8, 4, 4, 4 and 12 hex digits joined by hyphens.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  for (const auto& staged : {std::get<fs::path>(first), std::get<fs::path>(second)}) {
    EXPECT_TRUE(staged.is_absolute());
    EXPECT_EQ(staged.parent_path(), staging());
    EXPECT_TRUE(std::regex_match(staged.filename().string(), uuid)) << staged;
    EXPECT_TRUE(testsupport::readFile(staged) == contents) << staged;
  }
  // Two stagings of one source must never share a name.
  EXPECT_NE(std::get<fs::path>(first), std::get<fs::path>(second));

  // The source is only read.
  struct stat after {};
  ASSERT_EQ(::stat(from.c_str(), &after), 0);
  // The modification time is compared to the nanosecond, so even a write of the same bytes would
  // show.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(testsupport::readFile(from) == contents);
}

TEST_F(UploadStagingTest, AnExistingStagingFolderIsUsedAsItIs) {
  fs::create_directories(staging());
  // Permissions other than the default, so the test can tell that staging neither recreates the
  // folder nor changes its mode.
  fs::permissions(staging(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  testsupport::writeFile(staging() / "earlier", "an earlier copy");
  const auto staged = stageContentsForUpload(source("a.txt", ""));
  ASSERT_TRUE(std::holds_alternative<fs::path>(staged)) << outcomeOf(staged);
  EXPECT_EQ(testsupport::readFile(std::get<fs::path>(staged)), "");
  EXPECT_EQ(fs::status(staging()).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(testsupport::readFile(staging() / "earlier"), "an earlier copy");
  // The earlier file plus the new copy.
  EXPECT_EQ(stagedFiles().size(), 2u);
}

TEST_F(UploadStagingTest, FailuresNameTheirCause) {
  const auto from = source("a.txt", "contents");
  // The FIFO and the folder are made once, before any case runs.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "folder");
  struct Case {
    std::string name;
    fs::path source;
    std::function<void()> arrange;
    std::string expected;
  };
  // The cases run in order on one fixture, so each arrange step stays in force for the cases after
  // it: the last case still has a file where the staging folder would be, but fails earlier, at
  // the container.
  const Case cases[] = {
      {"missing source", tmp / "missing", [] {}, posix(ENOENT)},
      {"source is a folder", tmp / "folder", [] {}, posix(EISDIR)},
      // Refused without waiting for a writer.
      {"source is a FIFO", tmp / "fifo", [] {}, posix(EINVAL)},
      {"file in the staging folder's place", from,
       [&] {
         // The remove clears a staging folder left by an earlier case, so the file can take its
         // place.
         fs::remove(staging());
         testsupport::writeFile(staging(), "in the way");
       },
       posix(ENOTDIR)},
      {"no container", from,
       [&] {
         testsupport::writeFile(tmp / "plain", "x");
         // Reset before emplacing, so the old ScopedEnv is destroyed before the new one is made.
         containersDir.reset();
         // A path below a regular file, where no folder can be created.
         containersDir.emplace("APP_GROUP_CONTAINERS_DIR", (tmp / "plain" / "below").string());
       },
       "NSFileProviderErrorDomain -2005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(outcomeOf(stageContentsForUpload(c.source)), c.expected);
    // Nothing was begun, so nothing stays.
    EXPECT_TRUE(stagedFiles().empty());
  }
}

TEST_F(UploadStagingTest, ACopyBeyondTheFileSizeLimitFailsAndThePartialCopyStays) {
  const std::string contents = pattern(4 * 1024 * 1024);
  const auto from = source("big.bin", contents);
  // The limit and the ignored signal are set in a child process, so the test process keeps its
  // own; the child's outcome comes back as text.
  const auto outcome = inChildProcess([&] {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 1 MiB soft and hard limit, a quarter of the 4 MiB source, so the copy stops partway.
    const rlimit limit{1024 * 1024, 1024 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    return outcomeOf(stageContentsForUpload(from));
  });
  EXPECT_EQ(outcome, posix(EFBIG));
  const auto files = stagedFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string partial = testsupport::readFile(files[0]);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), contents.size());
  // The partial copy must be a prefix of the source.
  EXPECT_TRUE(contents.compare(0, partial.size(), partial) == 0);
}

TEST_F(UploadStagingTest, ACopyThatRunsOutOfSpaceFailsAndThePartialCopyStays) {
  const std::string contents = pattern(1024 * 1024);
  const auto from = source("big.bin", contents);
  const auto container = root / kAppGroupIdentifier;
  fs::create_directories(container);
  // A small file system over the container, seen only by the child.
  const auto outcome = inChildProcess([&] {
    // A new mount namespace, with every mount made private so the tmpfs stays out of the parent's
    // view, then a 256 KiB tmpfs over the container, smaller than the 1 MiB source.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", container.c_str(), "tmpfs", 0, "size=256k") != 0) {
      return std::string("no mount");
    }
    // The staging folder is read inside the child, because the tmpfs and the partial copy end with
    // it; each file's size is appended to the outcome.
    auto text = outcomeOf(stageContentsForUpload(from));
    for (const auto& entry : fs::directory_iterator(staging())) {
      const auto partial = testsupport::readFile(entry.path());
      text += " " + std::to_string(partial.size());
      if (contents.compare(0, partial.size(), partial) != 0) text += " (not the source's start)";
    }
    return text;
  });
  // Mounting needs privileges that a test run may lack, so the test is skipped instead of failed.
  if (outcome == "no mount") GTEST_SKIP() << "this process may not mount a file system";
  // The copy stays on the small file system, which ends with the child.
  const std::regex expected(posix(ENOSPC) + " [1-9][0-9]*");
  EXPECT_TRUE(std::regex_match(outcome, expected)) << outcome;
}

TEST_F(UploadStagingTest, ConcurrentFirstStagingsAllSucceed) {
  const auto from = source("a.txt", "same source");
  constexpr int kThreads = 8;
  // The barrier releases all threads at once, so their first stagings race to create the container
  // and the staging folder.
  std::barrier start(kThreads);
  std::vector<std::string> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      outcomes[static_cast<std::size_t>(t)] = outcomeOf(stageContentsForUpload(from));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(outcomes.begin(), outcomes.end());
  // Each success text holds its path, so eight distinct outcomes mean eight distinct staged files.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.rfind("staged ", 0), 0u) << outcome;
  EXPECT_EQ(stagedFiles().size(), static_cast<std::size_t>(kThreads));
}

TEST(MimeType, ComesFromTheExtensionAmongDataTypes) {
  // The extension is matched without regard to case; a name with no extension, a leading dot only,
  // a trailing dot or an unknown extension gets application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "text/plain"},
      {"r.pdf", "application/pdf"},
      {"R.PDF", "application/pdf"},
      // Only the last extension counts.
      {"a.tar.gz", "application/gzip"},
      {"photo.jpeg", "image/jpeg"},
      {"README", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"notes.unknownextension", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
      // A dot in a folder's name is no extension of the file.
      {"folder.pdf/README", "application/octet-stream"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(mimeType(name), expected) << name;
}

}  // namespace
}  // namespace vessamoor
