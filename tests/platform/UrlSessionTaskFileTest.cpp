// The task's file: unnamed while the body arrives, so that nothing of it can outlive the process,
// and named only when it is whole and handed on; named from the start where the file system
// refuses unnamed files, and then removed unless kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <variant>

#include "platform/urlsession/UrlSession.h"
#include "platform/urlsession/internal/TaskFile.h"
#include "tests/support/HttpServer.h"
#include "tests/support/PatternedBody.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnnamedFileRefusal.h"
#include "tests/support/UrlSessionProbe.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using platform::TaskFile;
using platform::TaskFileName;
using platform::TaskFileNames;
using testsupport::Event;
using testsupport::HttpServer;
using testsupport::makesUnnamedFiles;

TaskFile made(const fs::path& directory, TaskFile::Naming naming,
              std::shared_ptr<TaskFileNames> names = std::make_shared<TaskFileNames>()) {
  auto file = TaskFile::make(directory, std::move(names), naming);
  if (const int* error = std::get_if<int>(&file)) {
    ADD_FAILURE() << "no task file: " << platform::systemErrorText(*error);
  }
  return std::move(std::get<TaskFile>(file));
}

bool isTaskFileName(const fs::path& path) {
  static const std::regex name(R"(download-[A-Za-z0-9]{6}\.tmp)");
  return std::regex_match(path.filename().string(), name);
}

class UrlSessionTaskFile : public ::testing::TestWithParam<TaskFile::Naming> {
 protected:
  void SetUp() override {
    if (unnamed() && !makesUnnamedFiles(tmp_.path())) {
      GTEST_SKIP() << "the temporary directory's file system has no unnamed files";
    }
  }

  bool unnamed() const { return GetParam() == TaskFile::Naming::whenKept; }

  testsupport::TempDir tmp_;
};

TEST_P(UrlSessionTaskFile, IsNamedOnlyWhenKept) {
  TaskFile file = made(tmp_.path(), GetParam());
  ASSERT_EQ(file.write("the "), 0);
  ASSERT_EQ(file.write("body"), 0);
  const auto entries = testsupport::folderEntries(tmp_.path());
  if (unnamed()) {
    EXPECT_TRUE(entries.empty());
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(isTaskFileName(entries[0])) << entries[0];
  }

  auto kept = file.keep();
  ASSERT_TRUE(std::holds_alternative<TaskFileName>(kept))
      << platform::systemErrorText(std::get<int>(kept));
  const auto& handedOn = std::get<TaskFileName>(kept);
  EXPECT_EQ(handedOn.path.parent_path(), tmp_.path());
  EXPECT_TRUE(isTaskFileName(handedOn.path)) << handedOn.path;
  EXPECT_EQ(testsupport::readFile(handedOn.path), "the body");
  struct stat status {};
  ASSERT_EQ(::lstat(handedOn.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_dev, handedOn.device);
  EXPECT_EQ(status.st_ino, handedOn.inode);
  // Kept, it belongs to whoever it was handed to: the task file's end leaves it alone.
  file.discard();
  EXPECT_TRUE(fs::exists(handedOn.path));
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()).size(), 1u);
}

TEST_P(UrlSessionTaskFile, LeavesNothingUnlessKept) {
  {
    TaskFile dropped = made(tmp_.path(), GetParam());
    ASSERT_EQ(dropped.write("partial"), 0);
    TaskFile discarded = made(tmp_.path(), GetParam());
    ASSERT_EQ(discarded.write("partial"), 0);
    discarded.discard();
    // Moved, the file stays one: it goes once, with the object it moved to.
    TaskFile moved = std::move(dropped);
    TaskFile assigned = made(tmp_.path(), GetParam());
    assigned = std::move(moved);
  }
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>());
}

TEST_P(UrlSessionTaskFile, EveryTaskFileNameHasANameOfItsOwn) {
  std::set<fs::path> names;
  for (int i = 0; i < 200; ++i) {
    auto kept = made(tmp_.path(), GetParam()).keep();
    ASSERT_TRUE(std::holds_alternative<TaskFileName>(kept));
    names.insert(std::get<TaskFileName>(kept).path);
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()).size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Naming, UrlSessionTaskFile,
                         ::testing::Values(TaskFile::Naming::whenKept,
                                           TaskFile::Naming::fromTheStart),
                         [](const auto& naming) {
                           return naming.param == TaskFile::Naming::whenKept ? "UnnamedUntilKept"
                                                                             : "NamedFromTheStart";
                         });

// An unnamed file needs no folder entry until it is kept: when the folder has gone by then, the
// keeping fails with the folder's error and nothing is left.
TEST(UrlSessionTaskFileUnnamed, KeepingFailsWhenTheFolderHasGone) {
  testsupport::TempDir tmp;
  const fs::path folder = tmp / "gone";
  fs::create_directory(folder);
  if (!makesUnnamedFiles(folder)) GTEST_SKIP() << "no unnamed files here";
  TaskFile file = made(folder, TaskFile::Naming::whenKept);
  ASSERT_EQ(file.write("body"), 0);
  fs::remove(folder);
  auto kept = file.keep();
  ASSERT_TRUE(std::holds_alternative<int>(kept));
  EXPECT_EQ(std::get<int>(kept), ENOENT);
  EXPECT_EQ(testsupport::folderEntries(tmp.path()), std::vector<std::string>());
}

class UrlSessionPartialBody : public testsupport::UrlSessionFixture {};

// While the body arrives, the temporary directory shows nothing of it: a process killed now
// leaves nothing behind. The whole body has its file there when the completion runs.
TEST_F(UrlSessionPartialBody, HasNoNameUntilTheBodyIsWhole) {
  if (!makesUnnamedFiles(tmp_.path())) GTEST_SKIP() << "no unnamed files here";
  const std::string half = testsupport::patternedBody(64 * 1024);
  Event rest;
  HttpServer server([&](const HttpServer::Request&, HttpServer::Exchange& exchange) {
    exchange.sendHead(200, {}, 2 * half.size());
    exchange.send(half);
    if (exchange.wait(rest)) exchange.send(half);
  });
  std::size_t index;
  auto task = probe_.task(server.baseUrl() + "/x", &index);
  task.resume();
  ASSERT_TRUE(testsupport::waitUntil([&] { return task.progress().completedUnitCount() > 0; }));
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), std::vector<std::string>());
  rest.set();
  const auto completed = probe_.wait(index);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  EXPECT_TRUE(completed->fileExisted);
  EXPECT_TRUE(isTaskFileName(*completed->location)) << *completed->location;
  EXPECT_TRUE(completed->contents == half + half);
}

// A whole body gets its name only when its completion is about to take it: while completions
// lag behind (a slow completion holds the others up), the bodies that wait for theirs have no
// name, so that a process killed meanwhile leaves none of them behind.
TEST_F(UrlSessionPartialBody, AWholeBodyHasNoNameWhileItsCompletionWaits) {
  if (!makesUnnamedFiles(tmp_.path())) GTEST_SKIP() << "no unnamed files here";
  HttpServer server([](const HttpServer::Request& request) {
    return HttpServer::Response{200, "body of " + request.target, {}};
  });
  testsupport::Gate held;
  std::size_t first, second;
  auto slow = probe_.task(server.baseUrl() + "/slow", &first, testsupport::holdingAt(held));
  slow.resume();
  ASSERT_TRUE(held.waitUntilHolding());
  const auto slowFile = testsupport::folderEntries(tmp_.path());
  ASSERT_EQ(slowFile.size(), 1u);  // the body that the running completion has

  auto waiting = probe_.task(server.baseUrl() + "/waiting", &second);
  waiting.resume();
  // Finished once the body is whole, before the completion is queued.
  ASSERT_TRUE(testsupport::waitUntil([&] { return waiting.progress().isFinished(); }));
  EXPECT_EQ(testsupport::folderEntries(tmp_.path()), slowFile);
  held.open();
  const auto completed = probe_.wait(second);
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->error);
  EXPECT_TRUE(completed->fileExisted);
  EXPECT_TRUE(isTaskFileName(*completed->location)) << *completed->location;
  EXPECT_EQ(completed->contents, "body of /waiting");
}

// A whole body whose name cannot be given when its completion comes (its folder has gone since)
// fails the task after all, though its progress is finished.
TEST_F(UrlSessionPartialBody, ABodyThatCannotBeNamedForItsCompletionFailsTheTask) {
  const fs::path folder = tmp_.path() / "gone";
  fs::create_directory(folder);
  if (!makesUnnamedFiles(folder)) GTEST_SKIP() << "no unnamed files here";
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Response{200, "body", {}};
  });
  testsupport::Gate held;
  std::size_t first, second;
  auto slow = probe_.task(server.baseUrl() + "/slow", &first, testsupport::holdingAt(held));
  slow.resume();
  ASSERT_TRUE(held.waitUntilHolding());
  std::optional<platform::DownloadTask> unnamed;
  {
    // The folder is fixed when the task is made.
    testsupport::ScopedEnv tmpdir("TMPDIR", folder.string());
    unnamed.emplace(probe_.task(server.baseUrl() + "/unnamed", &second));
  }
  unnamed->resume();
  ASSERT_TRUE(testsupport::waitUntil([&] { return unnamed->progress().isFinished(); }));
  fs::remove(folder);
  held.open();
  const auto completed = probe_.wait(second);
  ASSERT_TRUE(completed);
  expectUrlError(*completed, platform::UrlErrorCode::cannotWriteToFile);
  const auto* underlying =
      completed->error->userInfoValue<platform::Error>(platform::kUnderlyingErrorKey);
  ASSERT_NE(underlying, nullptr);
  EXPECT_EQ(underlying->code(), ENOENT);
  ASSERT_TRUE(completed->response);
  EXPECT_EQ(completed->response->statusCode, 200);
}

}  // namespace
