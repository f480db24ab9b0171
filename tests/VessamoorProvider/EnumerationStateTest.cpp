// The enumeration state store: anchors, the state file's name, text and atomic replacement.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "platform/digest/Digest.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/OversizedStateFiles.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using platform::LogLevel;
using testsupport::ScopedEnv;

constexpr const char* kNoContainerText =
    "the App Group container is not available, the enumeration state was not kept";

fp::Bytes digestOf(std::string_view text) {
  const auto digest = platform::sha256(text);
  return fp::Bytes(digest.begin(), digest.end());
}

using testsupport::folderEntries;
using testsupport::readFile;

std::vector<RemoteItem> itemsNamed(const std::vector<std::string>& identifiers) {
  std::vector<RemoteItem> items;
  for (const auto& identifier : identifiers) {
    RemoteItem item;
    item.identifier = identifier;
    item.filename = "name of " + identifier;
    items.push_back(item);
  }
  return items;
}

TEST(HexadecimalDigest, LowerCaseSha256Text) {
  EXPECT_EQ(hexadecimalDigest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexadecimalDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SyncAnchorData, DigestOfTheSortedIdentifiersInTheirOwnBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> identifiers;
    std::string digested;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"no identifiers", {}, ""},
      {"b then a", {"b", "a"}, "a\nb"},
      {"a then b", {"a", "b"}, "a\nb"},
      {"a once", {"a"}, "a"},
      {"a twice", {"a", "a"}, "a\na"},
      {"upper case B before a", {"a", "B"}, "B\na"},
      {"a proper prefix first", {"ab", "a"}, "a\nab"},
      // Equal once normalized: reply order kept, each in its own bytes.
      {"composed then decomposed", {"\u00e9", "e\u0301"}, "\u00e9\ne\u0301"},
      {"decomposed then composed", {"e\u0301", "\u00e9"}, "e\u0301\n\u00e9"},
      // The normalized form decides: e U+0301 is U+00E9, after f, though its bytes start with e.
      {"normalized order, not byte order", {"e\u0301", "f"}, "f\ne\u0301"},
      {"code points beyond the basic plane", {"\U0001F600", "\uFF21"}, "\uFF21\n\U0001F600"},
      // Canonical, not compatibility, normalization: the fi ligature U+FB01 stays as it is and
      // sorts after fj (as "fi" it would come first).
      {"a ligature is not taken apart", {"\uFB01", "fj"}, "fj\n\uFB01"},
      // A NUL character is part of the identifier, also where it is normalized.
      {"NUL inside", {"a\0b"s, "a"}, "a\na\0b"s},
      {"NUL inside, not ASCII", {"\u00e9\0x"s, "e\u0301"}, "e\u0301\n\u00e9\0x"s},
      {"not UTF-8, by its bytes", {"\xff", "a"}, "a\n\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syncAnchorData(c.identifiers), digestOf(c.digested)) << c.name;
  }
  EXPECT_NE(syncAnchorData({"a"}), syncAnchorData({"a", "a"}));
  EXPECT_EQ(syncAnchorData({}).size(), 32u);
}

// Lower-case hexadecimal text of an anchor.
std::string hexOf(const fp::SyncAnchor& anchor) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : anchor) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// A list of identifiers and the sha256sum of the text its anchor is digested from.
struct AnchorDigest {
  std::string name;
  std::vector<std::string> identifiers;
  std::string digest;
};

void expectAnchorDigests(std::span<const AnchorDigest> cases) {
  for (const auto& c : cases) EXPECT_EQ(hexOf(syncAnchorData(c.identifiers)), c.digest) << c.name;
}

// Anchors that systems and state files already hold: a list without a line feed in any
// identifier keeps the anchor it always had. The digests are sha256sum's of the joined texts
// (printf 'a\nb' | sha256sum), not worked out by the code under test.
TEST(SyncAnchorData, ListsWithoutALineFeedKeepTheirAnchors) {
  const AnchorDigest cases[] = {
      {"no identifiers", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // The same text as no identifiers: the one ambiguity that keeping these anchors leaves.
      {"one empty identifier",
       {""},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", {"a"}, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"b then a", {"b", "a"}, "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78"},
      {"a twice", {"a", "a"}, "99b4ae0e261695ce9cb3912cdb821b687ad3ee28746333d2c49c9a141576d800"},
      {"upper case B first",
       {"a", "B"},
       "52958ed70d5d066708f7e77ec157d5df490e3f1a597fa14d0d41b513824564b6"},
      {"a proper prefix first",
       {"ab", "a"},
       "05a1570956b67cbfdbb1634e7e82eac3190faad5f24559fee4c7d9fa74f65c50"},
      {"two empty identifiers",
       {"", ""},
       "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b"},
      {"equal once normalized, reply order kept",
       {"\u00e9", "e\u0301"},
       "ae23519771dabff74a19ed2969227b998569153a4202069914a108172945a7a1"},
      {"normalized order",
       {"e\u0301", "f"},
       "5497e8a6e3c3287e1474f851209f70aa2798e1ac3fd19afb16dd9c6315ea76f6"},
  };
  expectAnchorDigests(cases);
}

// A list with a line feed in an identifier is digested from 0xFF (a byte that UTF-8 never
// holds, so no text of a list without one starts with it) followed by each identifier in
// identifier order as its length in eight bytes, most significant first, and its bytes. The
// digests are sha256sum's of those texts, so that anchors already handed out stay valid.
TEST(SyncAnchorData, ListsWithALineFeedAreDigestedUnambiguously) {
  const AnchorDigest cases[] = {
      // printf '\xff\0\0\0\0\0\0\0\x03a\nb' | sha256sum
      {"a line feed inside",
       {"a\nb"},
       "0d4f0ed4f32aafef4015cb10fb25aea58a14cc9f413eb3b2e8aefc1f72baabd2"},
      // printf '\xff\0\0\0\0\0\0\0\x01\n' | sha256sum
      {"a line feed alone",
       {"\n"},
       "90bad4c6c838b9d35bd20477113c5d21019accbf637294fdb5fa707d618c7a93"},
      // printf '\xff\0\0\0\0\0\0\0\x01\n\0\0\0\0\0\0\0\x02b\n' | sha256sum
      {"in identifier order",
       {"b\n", "\n"},
       "f288d9f84fcfdab0b6773f4d0c8973b94ed4f689657b1d06fc87eaca62a60f1e"},
  };
  expectAnchorDigests(cases);

  // Lists whose identifiers, sorted and joined with line feeds, give the same text.
  const std::vector<std::string> pairs[][2] = {
      {{"a\nb"}, {"a", "b"}},
      {{"\n"}, {"", ""}},
      {{"", "\n"}, {"", "", ""}},
      {{"a\nb", "c"}, {"a", "b\nc"}},
      {{"a\nb", "a\nb"}, {"a\nb\na\nb"}},
      {{"\n", "\n"}, {"\n\n\n"}},
  };
  const auto joined = [](std::vector<std::string> identifiers) {
    std::sort(identifiers.begin(), identifiers.end());  // ASCII: byte order is identifier order
    std::string text;
    for (std::size_t i = 0; i < identifiers.size(); ++i) text += (i ? "\n" : "") + identifiers[i];
    return text;
  };
  for (const auto& pair : pairs) {
    std::string shown = joined(pair[0]);
    ASSERT_EQ(shown, joined(pair[1]));
    for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) {
      shown.replace(at, 1, "\\n");
    }
    EXPECT_NE(hexOf(syncAnchorData(pair[0])), hexOf(syncAnchorData(pair[1])))
        << "both join to \"" << shown << "\"";
  }
  // Still the identifiers' membership alone.
  EXPECT_EQ(syncAnchorData({"x", "a\nb"}), syncAnchorData({"a\nb", "x"}));
}

TEST(SyncAnchorData, BigListingDigestsTheWholeJoinedText) {
  std::vector<std::string> identifiers;
  for (int i = 0; i < 20000; ++i) identifiers.push_back("item/" + std::to_string(100000 + i));
  identifiers.push_back(std::string(100000, 'z'));  // longer than any piece the digest takes
  identifiers.push_back(std::string(70000, 'a'));
  auto sorted = identifiers;
  std::sort(sorted.begin(), sorted.end());  // ASCII: byte order is identifier order
  std::string joined;
  for (const auto& identifier : sorted) joined += (joined.empty() ? "" : "\n") + identifier;
  std::reverse(identifiers.begin(), identifiers.end());
  EXPECT_EQ(syncAnchorData(identifiers), digestOf(joined));
}

TEST(SyncAnchorData, ReplyOrderDoesNotMatter) {
  std::mt19937 random(7);
  std::vector<std::string> identifiers;
  const std::string pieces[] = {"a", "B", "\u00e9", "z", "/", "0", "\u4e2d", "e\u0301x"};
  for (int i = 0; i < 2000; ++i) {
    std::string identifier;
    for (int length = 1 + static_cast<int>(random() % 6); length > 0; --length) {
      identifier += pieces[random() % std::size(pieces)];
    }
    identifiers.push_back(identifier);
  }
  const auto anchor = syncAnchorData(identifiers);
  auto shuffled = identifiers;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  // The pieces hold no two texts that are equal only once normalized, so order cannot show.
  EXPECT_EQ(syncAnchorData(shuffled), anchor);
}

TEST(EnumerationStateText, CompactObjectThatAnyJsonReaderReadsBack) {
  const EnumerationState state{syncAnchorData({"b", "a/1"}), {"b", "a/1"}};
  const auto text = encodeEnumerationState(state);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_of(" \n\t\r"), std::string::npos) << *text;
  EXPECT_EQ(text->front(), '{');
  EXPECT_EQ(text->back(), '}');

  simdjson::dom::parser parser;
  simdjson::dom::object object;
  ASSERT_EQ(parser.parse(*text).get(object), simdjson::SUCCESS) << *text;
  EXPECT_EQ(object.size(), 2u);
  std::string_view anchor;
  ASSERT_EQ(object["anchor"].get(anchor), simdjson::SUCCESS);
  EXPECT_EQ(anchor, platform::base64Encode(state.anchor));
  EXPECT_EQ(anchor.size(), 44u);
  std::vector<std::string> identifiers;
  for (auto element : object["identifiers"].get_array()) {
    identifiers.emplace_back(std::string_view(element.get_string()));
  }
  EXPECT_EQ(identifiers, (std::vector<std::string>{"b", "a/1"}));

  EXPECT_EQ(decodeEnumerationState(*text), state);
  EXPECT_EQ(encodeEnumerationState({{}, {"ok", "\xff"}}), std::nullopt);
}

TEST(EnumerationStateText, ReaderTakesExactlyTheFormat) {
  const std::string kAnchor = platform::base64Encode(syncAnchorData({"a"}));  // holds no "/"
  const std::string anchorMember = R"("anchor":")" + kAnchor + R"(")";
  const EnumerationState expected{syncAnchorData({"a"}), {"b", "a"}};
  struct Case {
    std::string name;
    std::string text;
    std::optional<EnumerationState> state;
  };
  const Case cases[] = {
      {"as written", "{" + anchorMember + R"(,"identifiers":["b","a"]})", expected},
      {"members the other way round", R"({"identifiers":["b","a"],)" + anchorMember + "}",
       expected},
      {"a further member",
       "{" + anchorMember + R"(,"version":{"n":[1,2.5,null,true]},"identifiers":["b","a"]})",
       expected},
      {"white space around tokens",
       " {\n " + anchorMember + " ,\t\"identifiers\" : [ \"b\" , \"a\" ] }\n", expected},
      {"escapes", "{" + anchorMember + R"(,"identifiers":["\u0062","a"]})", expected},
      {"the first of two anchors counts",
       "{" + anchorMember + R"(,"anchor":"%%%","identifiers":["b","a"]})", expected},
      {"no identifiers at all", "{" + anchorMember + R"(,"identifiers":[]})",
       EnumerationState{syncAnchorData({"a"}), {}}},
      {"an anchor of other length", R"({"anchor":"YWJj","identifiers":["b","a"]})",
       EnumerationState{fp::bytesOf("abc"), {"b", "a"}}},
      {"escaped solidus", R"({"anchor":"\/w==","identifiers":[]})", EnumerationState{{0xff}, {}}},

      {"empty text", "", std::nullopt},
      {"not JSON", "anchor=1", std::nullopt},
      {"an array", R"([{"anchor":"YWJj","identifiers":[]}])", std::nullopt},
      {"no members", "{}", std::nullopt},
      {"no identifiers", "{" + anchorMember + "}", std::nullopt},
      {"no anchor", R"({"identifiers":["b","a"]})", std::nullopt},
      {"null anchor", R"({"anchor":null,"identifiers":["b","a"]})", std::nullopt},
      {"null identifiers", "{" + anchorMember + R"(,"identifiers":null})", std::nullopt},
      {"anchor a number", R"({"anchor":5,"identifiers":["b","a"]})", std::nullopt},
      {"identifiers a string", "{" + anchorMember + R"(,"identifiers":"b"})", std::nullopt},
      {"identifier a number", "{" + anchorMember + R"(,"identifiers":["b",1]})", std::nullopt},
      {"identifier null", "{" + anchorMember + R"(,"identifiers":[null,"a"]})", std::nullopt},
      {"anchor not base64", R"({"anchor":"not base64!","identifiers":[]})", std::nullopt},
      {"anchor without padding", R"({"anchor":"YWI","identifiers":[]})", std::nullopt},
      {"anchor with stray bits", R"({"anchor":"YWJ=","identifiers":[]})", std::nullopt},
      {"anchor with a line break", R"({"anchor":"YWJj\nYWJj","identifiers":[]})", std::nullopt},
      {"the first of two anchors is not base64",
       R"({"anchor":"%%%",)" + anchorMember + R"(,"identifiers":[]})", std::nullopt},
      {"trailing content", "{" + anchorMember + R"(,"identifiers":[]} {})", std::nullopt},
      {"cut short", "{" + anchorMember + R"(,"identifiers":["b")", std::nullopt},
      {"malformed further member", "{" + anchorMember + R"(,"identifiers":[],"x":[1,]})",
       std::nullopt},
      {"not UTF-8", "{" + anchorMember + ",\"identifiers\":[\"\xff\"]}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeEnumerationState(c.text), c.state) << c.name;
    std::string padded = c.text;
    padded.reserve(c.text.size() + kJsonReadPadding);  // read in place rather than copied
    EXPECT_EQ(decodeEnumerationState(padded), c.state) << c.name << " (in place)";
  }
}

// A temporary app group root, captured logs and reports.
class EnumerationStateTest : public ::testing::Test {
 protected:
  std::filesystem::path container() const { return root / kAppGroupIdentifier; }
  std::filesystem::path stateFolder() const { return container() / "EnumerationState"; }
  std::filesystem::path stateFile(const std::string& identifier) const {
    return stateFolder() / (hexadecimalDigest(identifier) + ".json");
  }

  fp::SyncAnchor remember(const std::vector<std::string>& identifiers,
                          const std::string& container = "folder-1") {
    return storeEnumeration(encodeEnumeration(itemsNamed(identifiers)), container, report);
  }

  std::vector<std::string> reported() const {
    std::lock_guard lock(*reportsMutex);
    return *reports;
  }

  testsupport::TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  ScopedEnv containersDir{"APP_GROUP_CONTAINERS_DIR", root.string()};
  testsupport::ScopedLogCapture logs;
  std::shared_ptr<std::mutex> reportsMutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();
  Reporter report = [mutex = reportsMutex, reports = reports](std::string_view m) {
    std::lock_guard lock(*mutex);
    reports->emplace_back(m);
  };
};

TEST_F(EnumerationStateTest, FileIsNamedAfterTheContainerIdentifierAsTheSystemGivesIt) {
  const auto rootFile = enumerationStateURL(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(rootFile);
  EXPECT_EQ(*rootFile,
            container() / "EnumerationState" /
                (hexadecimalDigest("NSFileProviderRootContainerItemIdentifier") + ".json"));
  EXPECT_EQ(rootFile->filename().string().size(), 69u);
  EXPECT_NE(rootFile->filename().string(), hexadecimalDigest("root") + ".json");
  EXPECT_EQ(enumerationStateURL(fp::kTrashContainerItemIdentifier)->filename(),
            hexadecimalDigest("NSFileProviderTrashContainerItemIdentifier") + ".json");
  EXPECT_EQ(enumerationStateURL(fp::kWorkingSetContainerItemIdentifier)->filename(),
            hexadecimalDigest("NSFileProviderWorkingSetContainerItemIdentifier") + ".json");
  EXPECT_EQ(enumerationStateURL("Projects/Area 1")->filename(),
            hexadecimalDigest("Projects/Area 1") + ".json");
  // Only the path is worked out.
  EXPECT_FALSE(std::filesystem::exists(stateFolder()));
}

TEST_F(EnumerationStateTest, FirstWriteMakesTheFolderAndEveryWriteReplacesTheWholeFile) {
  EXPECT_FALSE(std::filesystem::exists(stateFolder()));
  const auto anchor = remember({"b", "a"}, fp::kRootContainerItemIdentifier);
  EXPECT_EQ(anchor, digestOf("a\nb"));
  const auto file = stateFile(fp::kRootContainerItemIdentifier);
  EXPECT_EQ(readEnumerationState(file), (EnumerationState{anchor, {"b", "a"}}));
  EXPECT_EQ(readFile(file), *encodeEnumerationState({anchor, {"b", "a"}}));

  const auto emptyAnchor = remember({}, fp::kRootContainerItemIdentifier);
  EXPECT_EQ(emptyAnchor, digestOf(""));
  EXPECT_EQ(readEnumerationState(file), (EnumerationState{emptyAnchor, {}}));

  remember({"x"}, "folder-2");
  // One file per container and nothing else: no temporary is left behind.
  std::vector<std::string> files{hexadecimalDigest("folder-2") + ".json",
                                 hexadecimalDigest(fp::kRootContainerItemIdentifier) + ".json"};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(folderEntries(stateFolder()), files);
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_TRUE(reported().empty());
}

TEST_F(EnumerationStateTest, NoAppGroupContainerKeepsNothingButGivesTheAnchor) {
  testsupport::writeFile(tmp / "file", "not a folder");
  ScopedEnv noRoot("APP_GROUP_CONTAINERS_DIR", (tmp / "file" / "containers").string());
  EXPECT_EQ(enumerationStateURL("folder-1"), std::nullopt);
  EXPECT_EQ(remember({"b", "a"}), digestOf("a\nb"));
  EXPECT_EQ(logs.messages(LogLevel::error), std::vector<std::string>{kNoContainerText});
  EXPECT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(reported(), std::vector<std::string>{kNoContainerText});
  EXPECT_EQ(folderEntries(tmp.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(readFile(tmp / "file"), "not a folder");
}

TEST_F(EnumerationStateTest, FolderThatCannotBeMadeIsLoggedAndReported) {
  std::filesystem::create_directories(container());
  testsupport::writeFile(stateFolder(), "a file where the folder belongs");
  EXPECT_EQ(remember({"b", "a"}), digestOf("a\nb"));
  EXPECT_EQ(logs.messages(LogLevel::error),
            std::vector<std::string>{"writing the enumeration state failed: Not a directory"});
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "writing the enumeration state failed: NSPOSIXErrorDomain 20"});
  EXPECT_EQ(readFile(stateFolder()), "a file where the folder belongs");
}

TEST_F(EnumerationStateTest, FailedWriteLeavesTheOldFileByteForByteAndNoTemporary) {
  const auto oldAnchor = remember({"kept"});
  const std::string oldText = readFile(stateFile("folder-1"));
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("item-" + std::to_string(i));
  {
    // The new text is far longer than the old one: its write fails part way.
    testsupport::FileSizeLimit limit(oldText.size() + 100);
    EXPECT_EQ(remember(many), syncAnchorData(many));
  }
  EXPECT_EQ(readFile(stateFile("folder-1")), oldText);
  EXPECT_EQ(readEnumerationState(stateFile("folder-1"))->anchor, oldAnchor);
  EXPECT_EQ(folderEntries(stateFolder()),
            std::vector<std::string>{hexadecimalDigest("folder-1") + ".json"});
  EXPECT_EQ(logs.messages(LogLevel::error),
            std::vector<std::string>{"writing the enumeration state failed: File too large"});
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "writing the enumeration state failed: NSPOSIXErrorDomain 27"});

  // An identifier that cannot be encoded fails before anything is written.
  logs.clear();
  EXPECT_EQ(remember({"ok", "\xff"}), syncAnchorData({"ok", "\xff"}));
  EXPECT_EQ(readFile(stateFile("folder-1")), oldText);
  EXPECT_EQ(logs.messages(LogLevel::error),
            std::vector<std::string>{
                "writing the enumeration state failed: The data couldn\u2019t be written because "
                "it isn\u2019t in the correct format: an identifier is not valid UTF-8."});
  EXPECT_EQ(reported().back(), "writing the enumeration state failed: NSCocoaErrorDomain 4866");
}

TEST_F(EnumerationStateTest, FolderNotWritableLeavesTheOldFileWhole) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root; the size limit test does";
  remember({"kept"});
  const std::string oldText = readFile(stateFile("folder-1"));
  std::filesystem::permissions(
      stateFolder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  remember({"new"});
  std::filesystem::permissions(stateFolder(), std::filesystem::perms::owner_all);
  EXPECT_EQ(readFile(stateFile("folder-1")), oldText);
  EXPECT_EQ(folderEntries(stateFolder()),
            std::vector<std::string>{hexadecimalDigest("folder-1") + ".json"});
  EXPECT_EQ(logs.messages(LogLevel::error),
            std::vector<std::string>{"writing the enumeration state failed: Permission denied"});
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "writing the enumeration state failed: NSPOSIXErrorDomain 13"});
}

TEST_F(EnumerationStateTest, MissingOrUnreadableFileHoldsNoState) {
  EXPECT_EQ(readEnumerationState(stateFile("never written")), std::nullopt);
  std::filesystem::create_directories(stateFile("a folder"));
  EXPECT_EQ(readEnumerationState(stateFile("a folder")), std::nullopt);
  testsupport::writeFile(stateFile("half"), R"({"anchor":"YWJj","identif)");
  EXPECT_EQ(readEnumerationState(stateFile("half")), std::nullopt);
}

// Files longer than any state file that the extension writes hold no state, and are refused
// before anything is reserved for them. Read in a child process, whose peak resident memory
// starts at what it holds when it is made, so that the read's own peak shows.
TEST_F(EnumerationStateTest, StateFileLongerThanTheBoundHoldsNoStateAndTakesNoMemory) {
  for (const auto& c : testsupport::kOversizedStateFiles) {
    const auto file = stateFile(c.name);
    // Sparse: it takes no disk, and read whole it would take its full size in memory.
    testsupport::makeSparseFile(file, c.bytes);
    const auto outcome = testsupport::inChildProcess([&] {
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::string text;
      // Caught here: thrown on, it would run the rest of the tests in the child.
      try {
        text = readEnumerationState(file) ? "state" : "none";
      } catch (const std::exception& failure) {
        return std::string("threw ") + failure.what();
      }
      ::getrusage(RUSAGE_SELF, &after);
      const long grownMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
      return text + (grownMiB < 64 ? "" : ", taking " + std::to_string(grownMiB) + " MiB");
    });
    EXPECT_EQ(outcome, "none") << c.name;
  }
}

// A state file within the bound that the memory left cannot hold holds no state either, and the
// next read goes on as usual. In a child process whose address space has room for what it maps
// already and a little more, not for the (sparse) file.
TEST_F(EnumerationStateTest, StateFileTooLargeForTheMemoryLeftHoldsNoState) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators map address space of their own";
#endif
  constexpr std::uintmax_t kRoom = std::uintmax_t{64} << 20;
  const auto big = stateFile("big");
  testsupport::makeSparseFile(big, 4 * kRoom);
  static_assert(4 * kRoom <= kMaximumEnumerationStateBytes);
  const auto anchor = remember({"a"});
  const auto outcome = testsupport::inChildProcess([&] {
    std::ifstream statm("/proc/self/statm");
    std::uintmax_t pages = 0;
    if (!(statm >> pages)) return std::string("no /proc/self/statm");
    const auto mapped = pages * static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{mapped + kRoom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
    // Caught here: thrown on, it would run the rest of the tests in the child.
    try {
      std::string text = readEnumerationState(big) ? "state" : "none";
      const auto small = readEnumerationState(stateFile("folder-1"));
      return text + (small && small->anchor == anchor ? ", then the small one" : ", then not");
    } catch (const std::exception& failure) {
      return std::string("threw ") + failure.what();
    }
  });
  EXPECT_EQ(outcome, "none, then the small one");
}

TEST_F(EnumerationStateTest, ReaderSeesTheWholeOldFileOrTheWholeNewOne) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 3000; ++i) {
    first.push_back("first/" + std::to_string(i));
    second.push_back("second/" + std::to_string(i) + "/longer");
  }
  const EnumerationState a{syncAnchorData(first), first};
  const EnumerationState b{syncAnchorData(second), second};
  remember(first);
  const auto file = stateFile("folder-1");

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (writing.load() || reads.load() == 0) {
      const auto state = readEnumerationState(file);
      if (!state || (*state != a && *state != b)) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) remember(i % 2 == 0 ? second : first);
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(logs.messages(LogLevel::error).empty());
}

}  // namespace
}  // namespace vessamoor
