// Creation and modification through the extension object, over a real socket to a fake host app.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <barrier>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/Errors.h"
#include "tests/VessamoorProvider/fakes/ExtensionFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonString.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using platform::LogLevel;
using testsupport::kOnConnectionQueue;
using testsupport::RunsOn;
using Params = std::map<std::string, std::string>;

// The system's identifiers for the root and the trash. The expected parameters send the root as
// "root" but send the trash text verbatim.
constexpr const char* kRoot = fp::kRootContainerItemIdentifier;
constexpr const char* kTrash = fp::kTrashContainerItemIdentifier;

// Builds the item that is handed to createItem or modifyItem. Only the four given fields are set,
// and every other field keeps its default.
std::shared_ptr<fp::ItemRecord> itemRecord(std::string identifier, std::string parent,
                                           std::string name,
                                           std::optional<platform::ContentType> type = {}) {
  auto record = std::make_shared<fp::ItemRecord>();
  record->identifier = std::move(identifier);
  record->parentIdentifier = std::move(parent);
  record->name = std::move(name);
  record->type = std::move(type);
  return record;
}

// A template for createItem, which gets an empty identifier because the host assigns the real one.
std::shared_ptr<fp::ItemRecord> newItem(std::string parent, std::string name,
                                        std::optional<platform::ContentType> type = {}) {
  return itemRecord("", std::move(parent), std::move(name), std::move(type));
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Accepts only a whole file name of upper-case hex digits in the 8-4-4-4-12 groups. Lower case,
// extra characters or an extension all fail the match.
bool isStagedName(const std::filesystem::path& path) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(path.filename().string(), uuid);
}

// The host's record of an item, as JSON.
std::string itemJson(const std::string& identifier, const std::string& parent,
                     const std::string& name, bool isFolder = false) {
  // Values are pasted in without escaping, so an identifier, parent or name holding a quote or
  // backslash would make invalid JSON.
  return R"({"identifier":")" + identifier + R"(","parentIdentifier":")" + parent +
         R"(","filename":")" + name + R"(","isFolder":)" + (isFolder ? "true" : "false") +
         R"(,"contentVersion":"v1","permissions":{"canAddChildren":false,"canRename":true,)"
         R"("canMove":true,"canDelete":true,"canWriteContents":true}})";
}

// Adds helpers that start a change through the extension and return the probe that records how its
// completion handler was called.
class ItemChangesTest : public testsupport::ExtensionTest {
 protected:
  // The probe is registered before createItem runs, so a handler that fires synchronously inside
  // the call is still seen. The returned progress is recorded on the probe and, when asked for,
  // copied out to the caller.
  ChangeProbe& create(std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
                      std::optional<std::filesystem::path> contents, RunsOn where,
                      platform::Progress* returned = nullptr) {
    auto& probe = this->probe<ChangeProbe>(where, "createItem " + itemTemplate->filename());
    auto progress =
        extension().createItem(std::move(itemTemplate), fields, contents, 0, {}, probe.handler());
    probe.returned(progress);
    if (returned) *returned = progress;
    return probe;
  }

  // Works the same way as create. The two extra arguments passed as {} and 0 are left empty or
  // zero in every test.
  ChangeProbe& modify(std::shared_ptr<const fp::Item> item, fp::ItemFields changedFields,
                      std::optional<std::filesystem::path> contents, RunsOn where,
                      platform::Progress* returned = nullptr) {
    auto& probe = this->probe<ChangeProbe>(where, "modifyItem " + item->itemIdentifier());
    auto progress = extension().modifyItem(std::move(item), {}, changedFields, contents, 0, {},
                                           probe.handler());
    probe.returned(progress);
    if (returned) *returned = progress;
    return probe;
  }

  // Reads the next request, checks its method, and answers it with `resultJson`.
  std::optional<testsupport::RequestLine> answerNext(const std::string& method,
                                                     const std::string& resultJson) {
    // Returns the request even after a wrong method, so the caller can still inspect its
    // parameters. The EXPECT only marks the failure.
    auto request = nextRequest();
    if (!request) {
      ADD_FAILURE() << "no " << method << " request";
      return std::nullopt;
    }
    EXPECT_EQ(request->method, method);
    EXPECT_TRUE(connection().writeLine(testsupport::resultReply(request->id, resultJson)));
    return request;
  }
};

// ---- Creation ----

TEST_F(ItemChangesTest, FileInTheRootIsSentUnderRootWithItsStagedCopy) {
  // The file's contents must reach the staged copy byte for byte, and the source must be left
  // untouched.
  const std::string contents = "first line\nsecond line\n";
  const auto source = sourceFile("a.txt", contents);
  platform::Progress progress;
  auto& done =
      create(newItem(kRoot, "a.txt", platform::ContentType("text/plain")),
             fp::fields::kContents | fp::fields::kFilename, source, kOnConnectionQueue, &progress);

  const auto request = answerNext("createItem", itemJson("id-1", "root", "a.txt"));
  ASSERT_TRUE(request);
  // Exactly one staged file must exist, and it is named by a UUID in the staging folder.
  const auto staged = stagedFiles();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(isStagedName(staged[0])) << staged[0];
  EXPECT_EQ(testsupport::readFile(staged[0]), contents);
  EXPECT_EQ(testsupport::readFile(source), contents);
  // Parameter values are raw JSON text, so strings keep their quotes and isFolder is a bare
  // literal. The root is sent as "root", and contentsPath is JSON-encoded the same way as the
  // staged path.
  EXPECT_EQ(request->params, (Params{{"parentIdentifier", R"("root")"},
                                     {"filename", R"("a.txt")"},
                                     {"isFolder", "false"},
                                     {"contentsPath", testsupport::jsonString(staged[0].string())},
                                     {"contentsMimeType", R"("text/plain")"}}));

  ASSERT_TRUE(done.wait());
  const auto [item, fields, fetch, error] = done.outcome();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->itemIdentifier(), "id-1");
  EXPECT_EQ(item->parentItemIdentifier(), kRoot);
  EXPECT_EQ(item->filename(), "a.txt");
  // On success no fields are handed back and no further fetch is asked for.
  EXPECT_EQ(fields, 0u);
  EXPECT_FALSE(fetch);
  EXPECT_FALSE(error);
  // The client's progress of one unit, handed on as it is.
  EXPECT_EQ(progress.totalUnitCount(), 1);

  // The log names the parent as the system gave it, not as it was sent to the host.
  EXPECT_TRUE(contains(logged(LogLevel::info),
                       "createItem a.txt under NSFileProviderRootContainerItemIdentifier"));
  EXPECT_TRUE(logged(LogLevel::error).empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(ItemChangesTest, FolderOrFileDecidesWhatIsSent) {
  const auto source = sourceFile("data", "contents");
  struct Case {
    std::string name;
    std::optional<platform::ContentType> type;
    bool withContents;
    Params params;
    bool staged;
  };
  // A folder is never staged or given a MIME type, even when a contents file is passed. A file
  // without contents is sent without a contentsPath.
  const Case cases[] = {
      {"Folder with contents",
       platform::ContentType::folder(),
       true,
       {{"parentIdentifier", R"("parent-1")"},
        {"filename", R"("Folder with contents")"},
        {"isFolder", "true"}},
       false},
      {"Plain folder",
       platform::ContentType::folder(),
       false,
       {{"parentIdentifier", R"("parent-1")"},
        {"filename", R"("Plain folder")"},
        {"isFolder", "true"}},
       false},
      {"empty.txt",
       platform::ContentType("text/plain"),
       false,
       {{"parentIdentifier", R"("parent-1")"},
        {"filename", R"("empty.txt")"},
        {"isFolder", "false"}},
       false},
      // No content type: a file, staged like any other.
      {"r.pdf",
       std::nullopt,
       true,
       {{"parentIdentifier", R"("parent-1")"},
        {"filename", R"("r.pdf")"},
        {"isFolder", "false"},
        {"contentsMimeType", R"("application/pdf")"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stagedBefore = stagedFiles().size();
    auto& done = create(newItem("parent-1", c.name, c.type), fp::fields::kFilename,
                        c.withContents ? std::optional(source) : std::nullopt, kOnConnectionQueue);
    // The answer's isFolder is derived from !c.staged, so the empty.txt case is answered as a
    // folder.
    const auto request = answerNext("createItem", itemJson("new-1", "parent-1", c.name, !c.staged));
    ASSERT_TRUE(request);
    auto params = request->params;
    EXPECT_EQ(stagedFiles().size(), stagedBefore + (c.staged ? 1 : 0));
    if (c.staged) {
      ASSERT_TRUE(params.count("contentsPath"));
      // Strips the surrounding JSON quotes without unescaping. For example, "\"/t/x\"" becomes
      // /t/x, which is enough only for paths that need no escapes.
      const auto path = std::filesystem::path(
          params["contentsPath"].substr(1, params["contentsPath"].size() - 2));
      EXPECT_EQ(path.parent_path(), stagingFolder());
      EXPECT_TRUE(isStagedName(path)) << path;
      EXPECT_EQ(testsupport::readFile(path), "contents");
      params.erase("contentsPath");
    }
    EXPECT_EQ(params, c.params);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(std::get<0>(done.outcome())->itemIdentifier(), "new-1");
  }
}

TEST_F(ItemChangesTest, NewItemInTheTrashIsRefusedAtOnce) {
  const auto source = sourceFile("a.txt", "contents");
  // The extension is made first and its startup lines are cleared, so the exact log comparison
  // below sees only this call.
  extension();
  logs.clear();
  platform::Progress progress(5);
  auto& done = create(newItem(kTrash, "a.txt"), fp::fields::kContents, source,
                      RunsOn::callingThread(), &progress);
  // A run count of 1 straight after create shows the handler ran synchronously inside createItem,
  // before any request could be made.
  ASSERT_EQ(done.runs(), 1);
  const auto [item, fields, fetch, error] = done.outcome();
  EXPECT_FALSE(item);
  EXPECT_EQ(fields, 0u);
  EXPECT_FALSE(fetch);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, -2010));
  EXPECT_TRUE(error->userInfo().empty());
  // The 5 is overwritten by the returned progress, so 0 means the call returned a progress with no
  // units.
  EXPECT_EQ(progress.totalUnitCount(), 0);
  EXPECT_TRUE(stagedFiles().empty());
  // A refused creation must reach neither the staging folder nor the host.
  EXPECT_TRUE(hostHearsNothing());
  EXPECT_EQ(logged(LogLevel::info),
            std::vector<std::string>{"createItem a.txt under " + std::string(kTrash)});
  EXPECT_TRUE(logged(LogLevel::error).empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(ItemChangesTest, StagingFailuresHandTheFieldsBackAndSendNothing) {
  const auto source = sourceFile("a.txt", "contents");
  // The expected text is taken before staging is broken and compared against the log lines of both
  // calls.
  const std::string notADirectory = platform::Error::posix(ENOTDIR).localizedDescription();
  struct Case {
    std::string name;
    std::function<void()> breakStaging;
    const char* domain;
    std::int64_t code;
  };
  const Case cases[] = {
      {"a file in the staging folder's place",
       [&] { testsupport::writeFile(stagingFolder(), "in the way"); }, platform::kPosixErrorDomain,
       ENOTDIR},
      // The root of the containers lies below a regular file: no container can be made.
      {"no container",
       [&] {
         // Points the containers root at a path beneath a regular file, so no directory can be
         // created there.
         testsupport::writeFile(tmp / "plain-file", "x");
         containersDir.reset();
         containersDir.emplace("APP_GROUP_CONTAINERS_DIR", (tmp / "plain-file" / "c").string());
       },
       platform::kFileProviderErrorDomain, -2005},
  };
  // Reports are not cleared between cases, unlike logs, so the expected list grows by two lines in
  // each case.
  std::vector<std::string> expectedReports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    c.breakStaging();
    const auto expectedError =
        c.code == ENOTDIR ? notADirectory
                          : fp::makeError(fp::ErrorCode::cannotSynchronize).localizedDescription();

    platform::Progress progress(5);
    // The extra bit 64 shows that a failed staging hands back exactly the fields it was given,
    // unknown bits included.
    const fp::ItemFields fields = fp::fields::kContents | fp::fields::kFilename | 64;
    auto& created =
        create(newItem("parent-9", "a.txt"), fields, source, RunsOn::callingThread(), &progress);
    ASSERT_EQ(created.runs(), 1);
    auto [item, handedBack, fetch, error] = created.outcome();
    EXPECT_FALSE(item);
    EXPECT_EQ(handedBack, fields);
    EXPECT_FALSE(fetch);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(c.domain, c.code)) << error->domain() << " " << error->code();
    EXPECT_EQ(progress.totalUnitCount(), 0);

    // The same check for modifyItem, with 32 as the unknown bit.
    const fp::ItemFields changed = fp::fields::kContents | fp::fields::kParentItemIdentifier | 32;
    auto& modified = modify(itemRecord("item-4", kRoot, "b.md"), changed, source,
                            RunsOn::callingThread(), &progress);
    ASSERT_EQ(modified.runs(), 1);
    std::tie(item, handedBack, fetch, error) = modified.outcome();
    EXPECT_FALSE(item);
    EXPECT_EQ(handedBack, changed);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(c.domain, c.code));
    EXPECT_EQ(progress.totalUnitCount(), 0);

    // Log lines name the item by its file name, while the reports below name the parent or
    // identifier plus the error domain and code.
    EXPECT_EQ(
        logged(LogLevel::error),
        (std::vector<std::string>{"staging the contents of the new a.txt failed: " + expectedError,
                                  "staging the new contents of b.md failed: " + expectedError}));
    const std::string code = std::string(c.domain) + " " + std::to_string(c.code);
    expectedReports.push_back("staging a new file under parent-9 failed: " + code);
    expectedReports.push_back("staging the new contents of item-4 failed: " + code);
    EXPECT_EQ(reports(), expectedReports);
  }
  EXPECT_TRUE(hostHearsNothing());
}

TEST_F(ItemChangesTest, StagingFailureReportNamesTheParentAsTheSystemGaveIt) {
  // A regular file blocks the staging folder, so the first call fails with ENOTDIR before the
  // missing source is ever read.
  testsupport::writeFile(stagingFolder(), "in the way");
  const auto missing = tmp / "no such file";
  auto& created = create(newItem(kRoot, "gone.txt"), 1, missing, RunsOn::callingThread());
  ASSERT_EQ(created.runs(), 1);
  EXPECT_TRUE(std::get<3>(created.outcome())->is(platform::kPosixErrorDomain, ENOTDIR));
  // With the blocker removed, staging reaches the source, and the missing file yields ENOENT.
  std::filesystem::remove(stagingFolder());
  // The source is gone: the file system's error, as it stands.
  auto& again = create(newItem(kRoot, "gone.txt"), 1, missing, RunsOn::callingThread());
  ASSERT_EQ(again.runs(), 1);
  EXPECT_TRUE(std::get<3>(again.outcome())->is(platform::kPosixErrorDomain, ENOENT));
  // Both reports use the system's root identifier and the raw POSIX codes, 20 for ENOTDIR and 2
  // for ENOENT.
  EXPECT_EQ(reports(),
            (std::vector<std::string>{
                "staging a new file under NSFileProviderRootContainerItemIdentifier failed: "
                "NSPOSIXErrorDomain 20",
                "staging a new file under NSFileProviderRootContainerItemIdentifier failed: "
                "NSPOSIXErrorDomain 2"}));
  EXPECT_TRUE(hostHearsNothing());
}

// A file size limit holds for a whole process, so these run only in a run of this program of
// their own, which the test after them starts with the path of a source file beyond the limit.
constexpr const char* kLimitedRunSource = "VESSAMOOR_TEST_FILE_SIZE_LIMITED_SOURCE";
// One MiB. The source written by the parent test is four times this size, so every copy stops
// partway.
constexpr rlim_t kFileSizeLimit = 1024 * 1024;

// Applies a file-size limit to the whole process, so these tests run only in the child process
// started at the end of this group.
class ItemChangesUnderFileSizeLimit : public ItemChangesTest {
 protected:
  void SetUp() override {
    // Without the variable, the test skips instead of limiting the whole test run.
    if (std::getenv(kLimitedRunSource) == nullptr) GTEST_SKIP() << "runs in a process of its own";
    // Past the limit a write fails (EFBIG) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
};

TEST_F(ItemChangesUnderFileSizeLimit, CopyFailingHalfWayFailsTheCallAndThePartialCopyStays) {
  const std::filesystem::path source = std::getenv(kLimitedRunSource);
  const std::string contents = testsupport::readFile(source);
  // Guards against a source that could be copied whole, which would make the test pass without a
  // failure happening.
  ASSERT_GT(contents.size(), kFileSizeLimit);
  extension();
  logs.clear();

  const fp::ItemFields fields = fp::fields::kContents | fp::fields::kFilename;
  auto& created = create(newItem("p", "big.bin"), fields, source, RunsOn::callingThread());
  auto& modified = modify(itemRecord("i-7", "p", "big.bin"), fp::fields::kContents, source,
                          RunsOn::callingThread());
  ASSERT_EQ(created.runs(), 1);
  ASSERT_EQ(modified.runs(), 1);
  const auto [item, handedBack, fetch, error] = created.outcome();
  EXPECT_FALSE(item);
  EXPECT_EQ(handedBack, fields);
  EXPECT_FALSE(fetch);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kPosixErrorDomain, EFBIG));
  EXPECT_EQ(std::get<1>(modified.outcome()), fp::fields::kContents);
  EXPECT_TRUE(std::get<3>(modified.outcome())->is(platform::kPosixErrorDomain, EFBIG));

  const std::string efbig = platform::Error::posix(EFBIG).localizedDescription();
  const std::string code = "NSPOSIXErrorDomain " + std::to_string(EFBIG);
  EXPECT_EQ(logged(LogLevel::error),
            (std::vector<std::string>{"staging the contents of the new big.bin failed: " + efbig,
                                      "staging the new contents of big.bin failed: " + efbig}));
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"staging a new file under p failed: " + code,
                                      "staging the new contents of i-7 failed: " + code}));
  // Both calls leave their partial staged copies behind: one from creation and one from
  // modification.
  const auto staged = stagedFiles();
  ASSERT_EQ(staged.size(), 2u);
  for (const auto& file : staged) {
    const auto partial = testsupport::readFile(file);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), contents.size());
    // Each partial copy must be a non-empty prefix of the source, not some other slice of it.
    EXPECT_TRUE(contents.compare(0, partial.size(), partial) == 0);
  }
  EXPECT_TRUE(hostHearsNothing());
}

TEST(ItemChangesInOwnProcess, CopyFailingHalfWayFailsTheCallAndThePartialCopyStays) {
  testsupport::TempDir tmp;
  std::string contents(4 * kFileSizeLimit, 'x');
  // Stamps the first byte of each 4 KiB block with its block number (8192 gets byte 2), so a copy
  // with blocks out of order fails the prefix check.
  for (std::size_t n = 0; n < contents.size(); n += 4096) contents[n] = static_cast<char>(n >> 12);
  testsupport::writeFile(tmp / "big.bin", contents);
  // Re-runs this test binary, filtered to the limited tests and with the source path in the
  // environment.
  const auto run =
      testsupport::runProgram({"/proc/self/exe", "--gtest_filter=ItemChangesUnderFileSizeLimit.*"},
                              {{kLimitedRunSource, (tmp / "big.bin").string()}});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  // Requires one test to pass, so a child that skipped or ran nothing does not count as success.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// Creating a folder and renaming need no staging, so they go ahead with no container and fail only
// at the connection, with -1004.
TEST_F(ItemChangesTest, WithoutAContainerFoldersAndRenamesStillGoToTheClient) {
  testsupport::writeFile(tmp / "plain-file", "x");
  containersDir.reset();
  containersDir.emplace("APP_GROUP_CONTAINERS_DIR", (tmp / "plain-file" / "c").string());
  const auto source = sourceFile("a.txt", "contents");
  // Not a staging failure: the request is made, and fails only for want of a socket.
  auto& folder = create(newItem("p", "New Folder", platform::ContentType::folder()), 0, source,
                        kOnConnectionQueue);
  auto& rename = modify(itemRecord("i", "p", "new name"), fp::fields::kFilename, std::nullopt,
                        kOnConnectionQueue);
  for (auto* done : {&folder, &rename}) {
    ASSERT_TRUE(done->wait());
    EXPECT_TRUE(std::get<3>(done->outcome())->is(platform::kFileProviderErrorDomain, -1004));
    // That failure hands back no fields and files no report.
    EXPECT_EQ(std::get<1>(done->outcome()), 0u);
  }
  EXPECT_TRUE(reports().empty());
}

// ---- Modification ----

TEST_F(ItemChangesTest, ChangedFieldsDecideTheParametersOfModifyItem) {
  // One source serves every case. Only cases whose changed bits include 1 stage it and send a
  // contentsPath.
  const auto source = sourceFile("new contents", "changed contents");
  struct Case {
    std::string name;
    std::shared_ptr<fp::ItemRecord> item;
    fp::ItemFields changed;
    Params params;  // contentsPath checked apart
    bool staged;
  };
  // In these cases 2 sends filename, 4 sends parentIdentifier and 1 stages contents with a MIME
  // type. Other bits add nothing, and the item's identifier is always sent.
  const Case cases[] = {
      {"rename only",
       itemRecord("item-1", "folder-7", "renamed.txt"),
       2,
       {{"identifier", R"("item-1")"}, {"filename", R"("renamed.txt")"}},
       false},
      {"move only",
       itemRecord("item-2", "folder-7", "a.txt"),
       4,
       {{"identifier", R"("item-2")"}, {"parentIdentifier", R"("folder-7")"}},
       false},
      {"move to the root",
       itemRecord("item-3", kRoot, "a.txt"),
       4,
       {{"identifier", R"("item-3")"}, {"parentIdentifier", R"("root")"}},
       false},
      {"move to the trash",
       itemRecord("item-4", kTrash, "a.txt"),
       4,
       {{"identifier", R"("item-4")"}, {"parentIdentifier", testsupport::jsonString(kTrash)}},
       false},
      {"contents only",
       itemRecord("item-5", "folder-7", "r.pdf"),
       1,
       {{"identifier", R"("item-5")"}, {"contentsMimeType", R"("application/pdf")"}},
       true},
      {"everything, other bits too",
       itemRecord(kRoot, kRoot, "notes.txt"),
       1 | 2 | 4 | 8 | 256,
       {{"identifier", R"("root")"},
        {"filename", R"("notes.txt")"},
        {"parentIdentifier", R"("root")"},
        {"contentsMimeType", R"("text/plain")"}},
       true},
      // The root's text only as a whole is the root.
      {"near the root",
       itemRecord("NSFileProviderRootContainerItemIdentifier ", "x", "n"),
       2,
       {{"identifier", R"("NSFileProviderRootContainerItemIdentifier ")"}, {"filename", R"("n")"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const auto stagedBefore = stagedFiles().size();
    platform::Progress progress;
    auto& done = modify(c.item, c.changed, source, kOnConnectionQueue, &progress);
    // The host answers with its own identifier and parent, which differ from what was sent, so the
    // checks below show which record wins.
    const auto request = answerNext("modifyItem", itemJson("answered-id", "folder-8", "answered"));
    ASSERT_TRUE(request);
    auto params = request->params;
    EXPECT_EQ(stagedFiles().size(), stagedBefore + (c.staged ? 1 : 0));
    if (c.staged) {
      ASSERT_TRUE(params.count("contentsPath"));
      const auto path = std::filesystem::path(
          params["contentsPath"].substr(1, params["contentsPath"].size() - 2));
      EXPECT_EQ(path.parent_path(), stagingFolder());
      EXPECT_EQ(testsupport::readFile(path), "changed contents");
      params.erase("contentsPath");
    }
    EXPECT_EQ(params, c.params);
    ASSERT_TRUE(done.wait());
    const auto [item, fields, fetch, error] = done.outcome();
    // The host's record is the truth, whatever was sent.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier(), "answered-id");
    EXPECT_EQ(item->filename(), "answered");
    EXPECT_EQ(fields, 0u);
    EXPECT_FALSE(fetch);
    EXPECT_FALSE(error);
    // A request that was sent returns a progress of one unit.
    EXPECT_EQ(progress.totalUnitCount(), 1);
    EXPECT_TRUE(contains(logged(LogLevel::info), "modifyItem " + c.item->identifier));
  }
}

TEST_F(ItemChangesTest, NothingToSendGivesBackTheVeryItem) {
  const auto source = sourceFile("x", "x");
  // No change at all, and a change of only bits that are never sent, are both handled the same
  // way.
  for (fp::ItemFields changed : {fp::ItemFields{0}, fp::ItemFields{8 | 16 | 1024}}) {
    SCOPED_TRACE(changed);
    const auto item = itemRecord("item-1", "p", "a.txt");
    platform::Progress progress(5);
    auto& done = modify(item, changed, source, RunsOn::callingThread(), &progress);
    ASSERT_EQ(done.runs(), 1);
    const auto [answered, fields, fetch, error] = done.outcome();
    // The handler gets the very shared_ptr that was passed in, with no copy, and it runs
    // synchronously.
    EXPECT_EQ(answered, item);
    EXPECT_EQ(fields, 0u);
    EXPECT_FALSE(fetch);
    EXPECT_FALSE(error);
    EXPECT_EQ(progress.totalUnitCount(), 0);
  }
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_TRUE(hostHearsNothing());
  EXPECT_TRUE(logged(LogLevel::error).empty());
}

TEST_F(ItemChangesTest, ContentsClaimedWithoutAFileFailAtOnce) {
  // Bit 1 with no contents file fails at once, even when other sendable bits are set.
  for (fp::ItemFields changed : {fp::ItemFields{1}, fp::ItemFields{1 | 2 | 4}}) {
    SCOPED_TRACE(changed);
    logs.clear();
    platform::Progress progress(5);
    auto& done = modify(itemRecord("item-6", "p", "a.txt"), changed, std::nullopt,
                        RunsOn::callingThread(), &progress);
    ASSERT_EQ(done.runs(), 1);
    const auto [item, fields, fetch, error] = done.outcome();
    EXPECT_FALSE(item);
    // Unlike a staging failure, this error hands back no fields.
    EXPECT_EQ(fields, 0u);
    EXPECT_FALSE(fetch);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, -2005));
    EXPECT_EQ(progress.totalUnitCount(), 0);
    EXPECT_EQ(
        logged(LogLevel::error),
        std::vector<std::string>{"modifyItem item-6 claimed a content change but carried no file"});
  }
  // Each of the two calls files its own report, so the line appears twice.
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "modifyItem item-6 claimed a content change but carried no file",
                           "modifyItem item-6 claimed a content change but carried no file"}));
  EXPECT_TRUE(hostHearsNothing());
}

// ---- The host's answer ----

TEST_F(ItemChangesTest, HostFaultsAreMappedAndTheStagedCopyStays) {
  // Every host fault fails the call with no fields handed back, and the staged copy is kept.
  const auto source = sourceFile("a.txt", "kept contents");
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> reply;
    const char* domain;
    std::int64_t code;
  };
  // Host fault codes are mapped to system errors. Codes not listed here, a result without a file
  // name, and a reply with neither a result nor an error all become -2005.
  const Case cases[] = {
      {"name collision", [](auto& id) { return testsupport::faultReply(id, -32002); },
       platform::kFileProviderErrorDomain, -1001},
      {"not found", [](auto& id) { return testsupport::faultReply(id, -32001); },
       platform::kFileProviderErrorDomain, -1005},
      {"permission denied", [](auto& id) { return testsupport::faultReply(id, -32004); },
       platform::kCocoaErrorDomain, 513},
      {"excluded", [](auto& id) { return testsupport::faultReply(id, -32005); },
       platform::kFileProviderErrorDomain, -2010},
      {"unknown fault", [](auto& id) { return testsupport::faultReply(id, -32600); },
       platform::kFileProviderErrorDomain, -2005},
      {"item without a name",
       [](auto& id) { return testsupport::resultReply(id, R"({"identifier":"x"})"); },
       platform::kFileProviderErrorDomain, -2005},
      {"neither result nor error",
       [](auto& id) { return R"({"jsonrpc":"2.0","id":")" + id + R"("})"; },
       platform::kFileProviderErrorDomain, -2005},
  };
  // Counts staged files across every iteration, since each call stages one file and none is ever
  // removed.
  std::size_t staged = 0;
  for (const auto& c : cases) {
    for (bool creating : {true, false}) {
      SCOPED_TRACE(c.name + (creating ? " (create)" : " (modify)"));
      // Both calls set bit 1, so both stage the source before the request goes out.
      auto& done = creating
                       ? create(newItem("p", "a.txt"), 1, source, kOnConnectionQueue)
                       : modify(itemRecord("i", "p", "a.txt"), 1 | 2, source, kOnConnectionQueue);
      const auto request = nextRequest();
      ASSERT_TRUE(request);
      ASSERT_TRUE(connection().writeLine(c.reply(request->id)));
      ASSERT_TRUE(done.wait());
      const auto [item, fields, fetch, error] = done.outcome();
      EXPECT_FALSE(item);
      EXPECT_EQ(fields, 0u);
      EXPECT_FALSE(fetch);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->is(c.domain, c.code)) << error->domain() << " " << error->code();
      const auto files = stagedFiles();
      EXPECT_EQ(files.size(), ++staged);
      for (const auto& file : files) EXPECT_EQ(testsupport::readFile(file), "kept contents");
    }
  }
  // The callbacks report nothing of the host's answers (the client reports what it must).
  EXPECT_TRUE(reports().empty());
}

TEST_F(ItemChangesTest, ConnectionLostOrNobodyListeningGivesServerUnreachable) {
  const auto source = sourceFile("a.txt", "contents");
  // The request is read and then the connection is closed before any answer, so the lost
  // connection fails the pending call with -1004.
  auto& dropped = create(newItem("p", "a.txt"), 1, source, kOnConnectionQueue);
  ASSERT_TRUE(nextRequest());
  connection().close();
  ASSERT_TRUE(dropped.wait());
  EXPECT_TRUE(std::get<3>(dropped.outcome())->is(platform::kFileProviderErrorDomain, -1004));

  // With nobody listening, the modify call fails the same way and hands back no fields.
  host().stopListening();
  auto& unheard = modify(itemRecord("i", "p", "a.txt"), 1, source, kOnConnectionQueue);
  ASSERT_TRUE(unheard.wait());
  EXPECT_TRUE(std::get<3>(unheard.outcome())->is(platform::kFileProviderErrorDomain, -1004));
  EXPECT_EQ(std::get<1>(unheard.outcome()), 0u);
  // Staging comes before connecting, so both calls still left a staged copy.
  EXPECT_EQ(stagedFiles().size(), 2u);
}

TEST_F(ItemChangesTest, RequestThatCannotBeEncodedCompletesOnTheCallingThread) {
  // Not UTF-8: the client cannot write the request and answers at once.
  const std::string badName = "caf\xe9.txt";
  // The request is never written, so the handler runs inside the call and the returned progress is
  // already complete.
  platform::Progress progress;
  auto& created =
      create(newItem("p", badName), 0, std::nullopt, RunsOn::callingThread(), &progress);
  ASSERT_EQ(created.runs(), 1);
  EXPECT_TRUE(std::get<3>(created.outcome())->is(platform::kFileProviderErrorDomain, -2005));
  EXPECT_EQ(progress.completedUnitCount(), 1);
  auto& modified = modify(itemRecord("i", "p", badName), fp::fields::kFilename, std::nullopt,
                          RunsOn::callingThread());
  ASSERT_EQ(modified.runs(), 1);
  EXPECT_TRUE(std::get<3>(modified.outcome())->is(platform::kFileProviderErrorDomain, -2005));
  EXPECT_TRUE(hostHearsNothing());
}

TEST_F(ItemChangesTest, ConcurrentCreationsEachStageAndCompleteOnce) {
  // No staging folder yet: the first stagings race to make it.
  ASSERT_FALSE(std::filesystem::exists(stagingFolder()));
  // Each reply uses the request's unquoted contentsPath as the new item's identifier, which links
  // each outcome to the file that was staged for it.
  host().answerWith([](const std::string& line) {
    const auto request = testsupport::parseRequest(line);
    const auto path = request.params.at("contentsPath");
    return std::vector<std::string>{testsupport::resultReply(
        request.id, itemJson(path.substr(1, path.size() - 2), "root", "notes"))};
  });
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  const auto source = sourceFile("a.txt", "shared source");
  // All probes are made before any thread starts, so the threads only index into the vector and
  // never grow it.
  std::vector<ChangeProbe*> probes;
  for (int n = 0; n < kThreads * kEach; ++n) {
    probes.push_back(&probe<ChangeProbe>(kOnConnectionQueue, "concurrent " + std::to_string(n)));
  }
  auto& made = extension();
  // The barrier lets all six threads begin createItem together, so their first stagings race to
  // create the missing folder.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < kEach; ++n) {
        // Thread t owns the probes t*5 through t*5+4; for example, thread 2 with n 3 uses probe
        // 13.
        auto& probe = *probes[static_cast<std::size_t>(t * kEach + n)];
        // A name without an extension: the content-type database plays no part here (GLib's own
        // locks are invisible to the thread sanitizer).
        auto progress = made.createItem(newItem(kRoot, "notes"), 1, source, 0, {}, probe.handler());
        probe.returned(progress);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> answered;
  for (auto* probe : probes) {
    ASSERT_TRUE(probe->wait());
    answered.insert(std::get<0>(probe->outcome())->itemIdentifier());
  }
  // Thirty distinct identifiers mean thirty distinct staged paths, so no two creations shared a
  // staged file.
  EXPECT_EQ(answered.size(), probes.size());
  EXPECT_EQ(stagedFiles().size(), probes.size());
  for (const auto& file : stagedFiles()) {
    // Each staged file is named in some answer, which shows that every staged copy was sent to the
    // host.
    EXPECT_TRUE(answered.count(file.string())) << file;
    EXPECT_EQ(testsupport::readFile(file), "shared source");
  }
}

}  // namespace
}  // namespace vessamoor
