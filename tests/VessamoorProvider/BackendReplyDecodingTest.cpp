/*
 * Exercises decode<T> on every reply type the backend sends, feeding JSON text and checking either
 * the decoded value or the DecodingError's kind and dotted path. The helpers expectFailures and
 * decoded carry most cases, and item() builds a minimal valid RemoteItem so each case varies only
 * the members under test. Together the tests fix the rules: the whole text must be well-formed
 * before any member failure counts, required members fail as missing or null, optional ones accept
 * null, integers must fit int64 exactly, the first duplicate member wins, and results are the same
 * on any buffer and any thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using namespace vessamoor;
using Kind = DecodingError::Kind;

// A failure expected of a text: its kind and the path it names.
struct Failure {
  std::string text;
  Kind kind;
  // Dotted path such as "permissions.canDelete" or "items[1].filename", or "the top level" when
  // the root value itself is wrong.
  std::string path;
};

// Requires every text to fail as T with the given kind; the path is compared only for other kinds
// than malformedJson, so malformed cases pass an empty path.
template <class T>
void expectFailures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    const auto decoded = decode<T>(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text << ": " << decoded.error().debugDescription();
    if (c.kind != Kind::malformedJson) {
      EXPECT_EQ(decoded.error().pathText(), c.path) << c.text;
    }
  }
}

// On failure this records the debug description and returns a default T, so the caller's
// comparison still runs and reports a mismatch instead of the test crashing on value().
template <class T>
T decoded(const std::string& text) {
  auto result = decode<T>(text);
  EXPECT_TRUE(result.ok()) << text << ": "
                           << (result.ok() ? "" : result.error().debugDescription());
  return result.ok() ? std::move(result).value() : T{};
}

// All five permission flags true, spliced in wherever a complete permissions object is needed.
constexpr const char* kAllowAll =
    R"({"canAddChildren":true,"canRename":true,"canMove":true,"canDelete":true,"canWriteContents":true})";

// For example item("\"size\":3") gives {"identifier":"i","filename":"f","size":3}; an empty
// argument adds no comma and gives the minimal item.
std::string item(const std::string& members) {
  return R"({"identifier":"i","filename":"f")" + (members.empty() ? "" : "," + members) + "}";
}

TEST(RemoteItemDecoding, FullMinimalAndNullMembers) {
  // The full item's modifiedAt, built from day, hour and millisecond parts, so the fractional
  // seconds in the text must survive decoding.
  const platform::Date date =
      platform::Date(std::chrono::sys_days(std::chrono::year{2026} / 12 / 16)) +
      std::chrono::hours(10) + std::chrono::milliseconds(123);
  // Fields in order: identifier, parentIdentifier, filename, isFolder, size, contentVersion,
  // modifiedAt, permissions.
  RemoteItem full{"id-1", "folder", "Report \xC3\xA9.pdf",           true, 1234,
                  "v7",   date,     {true, false, true, false, true}};
  RemoteItem minimal;
  minimal.identifier = "i";
  minimal.filename = "f";
  RemoteItem negative = minimal;
  negative.size = -5;
  RemoteItem extremes = minimal;
  extremes.size = INT64_MIN;
  // The default item, which the text with empty strings and contentVersion "unversioned" must
  // decode to.
  RemoteItem empty;

  // Unknown members, even nested ones, are skipped; nulls in optional members and a modifiedAt
  // without fraction or that is not a date all decode the same as minimal, and whitespace may
  // surround any token.
  const std::pair<std::string, RemoteItem> cases[] = {
      {R"({"identifier":"id-1","parentIdentifier":"folder","filename":"Report \u00e9.pdf",)"
       R"("isFolder":true,"size":1234,"contentVersion":"v7","modifiedAt":"2026-12-16T10:00:00.123Z",)"
       R"("permissions":{"canAddChildren":true,"canRename":false,"canMove":true,"canDelete":false,)"
       R"("canWriteContents":true},"unknown":{"deep":[1,-2.5e-3,true,null,"x"]}})",
       full},
      {item(""), minimal},
      {item(R"("parentIdentifier":null,"isFolder":null,"size":null,"contentVersion":null,)"
            R"("modifiedAt":null,"permissions":null)"),
       minimal},
      {item(R"("modifiedAt":"2026-12-16T10:00:00Z")"), minimal},
      {item(R"("modifiedAt":"not a date")"), minimal},
      {item(R"("size":-5)"), negative},
      {item(R"("size":-9223372036854775808)"), extremes},
      {R"({"identifier":"","filename":"","contentVersion":"unversioned"})", empty},
      {" \n\t{\"filename\" : \"f\" , \"identifier\" : \"i\"}\r\n ", minimal},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decoded<RemoteItem>(text), expected) << text;
  // INT64_MAX has no named item, so it is checked on its own.
  EXPECT_EQ(decoded<RemoteItem>(item(R"("size":9223372036854775807)")).size, INT64_MAX);
  EXPECT_EQ(decoded<RemoteItem>(R"({"identifier":"a\"b\\c\/d\n\u2028\ud83d\ude00","filename":"f"})")
                .identifier,
            "a\"b\\c/d\n\xE2\x80\xA8\xF0\x9F\x98\x80");
  EXPECT_EQ(decoded<RemoteItem>(item(std::string(R"("permissions":)") + kAllowAll)).permissions,
            (RemoteItemPermissions{true, true, true, true, true}));
}

TEST(RemoteItemDecoding, StrictTypesAndRequiredMembers) {
  // Types are strict, with no coercion between numbers, strings and booleans; size takes only
  // integer literals, so 5.0 and 1e3 fail as numberDoesNotFit just like values past either int64
  // end.
  expectFailures<RemoteItem>({
      {R"({"filename":"f"})", Kind::missingMember, "identifier"},
      {R"({"identifier":null,"filename":"f"})", Kind::nullValue, "identifier"},
      {R"({"identifier":"i"})", Kind::missingMember, "filename"},
      {R"({"identifier":"i","filename":7})", Kind::wrongType, "filename"},
      {R"({"identifier":["i"],"filename":"f"})", Kind::wrongType, "identifier"},
      {item(R"("parentIdentifier":1)"), Kind::wrongType, "parentIdentifier"},
      {item(R"("isFolder":1)"), Kind::wrongType, "isFolder"},
      {item(R"("isFolder":"true")"), Kind::wrongType, "isFolder"},
      {item(R"("size":"5")"), Kind::wrongType, "size"},
      {item(R"("size":true)"), Kind::wrongType, "size"},
      {item(R"("size":5.5)"), Kind::numberDoesNotFit, "size"},
      {item(R"("size":5.0)"), Kind::numberDoesNotFit, "size"},
      {item(R"("size":1e3)"), Kind::numberDoesNotFit, "size"},
      {item(R"("size":9223372036854775808)"), Kind::numberDoesNotFit, "size"},
      {item(R"("size":-9223372036854775809)"), Kind::numberDoesNotFit, "size"},
      {item(R"("size":123456789012345678901234567890)"), Kind::numberDoesNotFit, "size"},
      {item(R"("contentVersion":{})"), Kind::wrongType, "contentVersion"},
      {item(R"("modifiedAt":1765879200)"), Kind::wrongType, "modifiedAt"},
      {item(R"("permissions":{})"), Kind::missingMember, "permissions.canAddChildren"},
      {item(R"("permissions":{"canAddChildren":true,"canRename":true,"canMove":true,)"
            R"("canWriteContents":true})"),
       Kind::missingMember, "permissions.canDelete"},
      {item(R"("permissions":{"canAddChildren":true,"canRename":null,"canMove":true,)"
            R"("canDelete":true,"canWriteContents":true})"),
       Kind::nullValue, "permissions.canRename"},
      {item(R"("permissions":{"canAddChildren":0,"canRename":true,"canMove":true,)"
            R"("canDelete":true,"canWriteContents":true})"),
       Kind::wrongType, "permissions.canAddChildren"},
      {item(R"("permissions":true)"), Kind::wrongType, "permissions"},
      {item(R"("permissions":[])"), Kind::wrongType, "permissions"},
      {R"(["identifier","i"])", Kind::wrongType, "the top level"},
      {R"("i")", Kind::wrongType, "the top level"},
      {"null", Kind::wrongType, "the top level"},
      {"42", Kind::wrongType, "the top level"},
  });
}

TEST(RemoteItemDecoding, FirstFailureInDecodingOrderWins) {
  // Order: identifier, filename, parentIdentifier, isFolder, size, contentVersion,
  // permissions, modifiedAt; the position in the text does not matter.
  expectFailures<RemoteItem>({
      {R"({"size":"x","filename":1,"identifier":"i"})", Kind::wrongType, "filename"},
      {R"({"size":"x","isFolder":0})", Kind::missingMember, "identifier"},
      {item(R"("modifiedAt":1,"permissions":{},"size":2.5)"), Kind::numberDoesNotFit, "size"},
      {item(R"("modifiedAt":1,"permissions":{})"), Kind::missingMember,
       "permissions.canAddChildren"},
      {item(R"("contentVersion":1,"parentIdentifier":2)"), Kind::wrongType, "parentIdentifier"},
  });
}

// The first occurrence of a repeated member is used; a later duplicate must still be well-formed
// JSON but its type is not checked.
TEST(RemoteItemDecoding, DuplicateMembersTakeTheFirst) {
  EXPECT_EQ(decoded<RemoteItem>(R"({"identifier":"first","identifier":"second","filename":"f"})")
                .identifier,
            "first");
  EXPECT_EQ(decoded<RemoteItem>(item(R"("size":1,"size":"later is only checked")")).size, 1);
  EXPECT_EQ(decoded<RemoteItem>(R"({"identifi\u0065r":"escaped","filename":"f"})").identifier,
            "escaped");
  // The first duplicate decides the type failure, and a malformed later duplicate fails the whole
  // text.
  expectFailures<RemoteItem>({{item(R"("size":"x","size":1)"), Kind::wrongType, "size"},
                              {item(R"("size":1,"size":tru)"), Kind::malformedJson, ""}});
}

// Every malformed form is reported as malformedJson: trailing content, a second value, bad
// literals, numbers and escapes, a lone surrogate, raw control characters or invalid UTF-8 in
// strings, a trailing NUL, and overly deep nesting.
TEST(ReplyDecoding, WholeTextMustBeWellFormed) {
  const std::string ok = item("");
  // 2000 nested arrays inside an otherwise ignored member; it must still be refused.
  std::string deep = item(R"("x":)" + std::string(2000, '[') + std::string(2000, ']'));
  expectFailures<RemoteItem>({
      {"", Kind::malformedJson, ""},
      {"   ", Kind::malformedJson, ""},
      {"{", Kind::malformedJson, ""},
      {ok + " x", Kind::malformedJson, ""},
      {ok + "}", Kind::malformedJson, ""},
      {ok + ok, Kind::malformedJson, ""},
      {ok + "\n" + ok, Kind::malformedJson, ""},
      {R"("i" x)", Kind::malformedJson, ""},
      {"1 2", Kind::malformedJson, ""},
      {"true false", Kind::malformedJson, ""},
      {"nul", Kind::malformedJson, ""},
      {item(R"("x":tru)"), Kind::malformedJson, ""},
      {item(R"("x":nul)"), Kind::malformedJson, ""},
      {item(R"("x":truex)"), Kind::malformedJson, ""},
      {item(R"("x":01)"), Kind::malformedJson, ""},
      {item(R"("x":1.)"), Kind::malformedJson, ""},
      {item(R"("x":-)"), Kind::malformedJson, ""},
      {item(R"("x":+1)"), Kind::malformedJson, ""},
      {item(R"("x":.5)"), Kind::malformedJson, ""},
      {item(R"("x":NaN)"), Kind::malformedJson, ""},
      {item(R"("x":1e)"), Kind::malformedJson, ""},
      {item(R"("x":"\x")"), Kind::malformedJson, ""},
      {item(R"("x":"\ud800")"), Kind::malformedJson, ""},
      {item(R"("x":'single')"), Kind::malformedJson, ""},
      {item(R"("x":[1,])"), Kind::malformedJson, ""},
      {item(R"("x":{"a" 1})"), Kind::malformedJson, ""},
      {item(R"("x":{"a":1,})"), Kind::malformedJson, ""},
      {item(R"("x":[1}])"), Kind::malformedJson, ""},
      {item(R"("x":1 /* comment */)"), Kind::malformedJson, ""},
      {item(R"("x\q":1)"), Kind::malformedJson, ""},
      {R"({"identifier":"i","filename":"f",})", Kind::malformedJson, ""},
      // Values that On-Demand would skip unread, followed by what could pass for more members.
      {R"({"identifier":"i":"j","filename":"f"})", Kind::malformedJson, ""},
      {R"({"identifier":"i","filename":"f":"g"}})", Kind::malformedJson, ""},
      {R"({"x":"y":"z","identifier":"i","filename":"f"}})", Kind::malformedJson, ""},
      {R"({"identifier":"i","filename":"f","size":1:2})", Kind::malformedJson, ""},
      {R"({"identifier":"i","filename":"f","x":1 2})", Kind::malformedJson, ""},
      {"{\"identifier\":\"line\nfeed\",\"filename\":\"f\"}", Kind::malformedJson, ""},
      {"{\"identifier\":\"tab\there\",\"filename\":\"f\"}", Kind::malformedJson, ""},
      {"{\"identifier\":\"\xff\",\"filename\":\"f\"}", Kind::malformedJson, ""},
      {"{\"identifier\":\"\xC0\xAF\",\"filename\":\"f\"}", Kind::malformedJson, ""},
      {std::string("{\"identifier\":\"i\",\"filename\":\"f\"}\0", 34), Kind::malformedJson, ""},
      {deep, Kind::malformedJson, ""},
      // Malformed text wins over any member failure, wherever it stands.
      {R"({"identifier":1,"x":tru})", Kind::malformedJson, ""},
      {R"({"identifier":1} x)", Kind::malformedJson, ""},
      {R"(["x",tru])", Kind::malformedJson, ""},
  });
}

// The result must not depend on whether the string has spare capacity past its end.
TEST(ReplyDecoding, ReadsInPlaceOrFromACopyAlike) {
  std::string tight = item(R"("size":12)");
  tight.shrink_to_fit();
  std::string roomy = tight;
  roomy.reserve(tight.size() + 64);
  // shrink_to_fit is only a request, so the difference in spare room is asserted before the two
  // decodes are compared.
  ASSERT_LT(tight.capacity() - tight.size(), 64u);
  ASSERT_GE(roomy.capacity() - roomy.size(), 64u);
  EXPECT_EQ(decoded<RemoteItem>(tight), decoded<RemoteItem>(roomy));
  EXPECT_EQ(decoded<RemoteItem>(roomy).size, 12);
}

TEST(ReplyDecoding, ThreadsDecodeAtTheSameTime) {
  // Each thread keeps its own parser and copy buffer; texts with and without spare capacity.
  std::string list = R"({"result":{"items":[)";
  for (int i = 0; i < 50; ++i) list += (i ? "," : "") + item(R"("size":)" + std::to_string(i));
  list += "]}}";
  std::string roomy = list;
  // roomy gets at least kJsonReadPadding spare bytes; list is left as built.
  roomy.reserve(list.size() + kJsonReadPadding);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, &roomy, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd t decodes list, even t decodes roomy, so both kinds of text run at once.
        const auto decoded = decode<BackendResponseEnvelope<RemoteItemList>>(t % 2 ? list : roomy);
        ASSERT_TRUE(decoded.ok());
        ASSERT_EQ(decoded.value().result->items.size(), 50u);
        ASSERT_EQ(decoded.value().result->items[49].size, 49);
        // A failing decode between successful ones on the same thread must not disturb the next
        // list decode.
        ASSERT_FALSE(decode<RemoteItem>(item(R"("size":"x")")).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Items keep their order in the text, and one bad element fails the whole list with its index in
// the path.
TEST(RemoteItemListDecoding, KeepsOrderAndFailsAsAWhole) {
  EXPECT_TRUE(decoded<RemoteItemList>(R"({"items":[]})").items.empty());
  const auto list = decoded<RemoteItemList>(
      R"({"items":[{"identifier":"b","filename":"2"},{"identifier":"a","filename":"1"}]})");
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].identifier, "b");
  EXPECT_EQ(list.items[1].identifier, "a");

  expectFailures<RemoteItemList>({
      {R"({})", Kind::missingMember, "items"},
      {R"({"items":null})", Kind::nullValue, "items"},
      {R"({"items":{}})", Kind::wrongType, "items"},
      {R"({"items":[{"identifier":"a","filename":"1"},{"identifier":"b"}]})", Kind::missingMember,
       "items[1].filename"},
      {R"({"items":[{"identifier":"a","filename":"1"},7]})", Kind::wrongType, "items[1]"},
      {R"({"items":[null]})", Kind::wrongType, "items[0]"},
      {R"({"items":[{"identifier":1},{"identifier":2}]})", Kind::wrongType, "items[0].identifier"},
      {R"({"items":[{"identifier":1},{"x":tru}]})", Kind::malformedJson, ""},
  });
}

TEST(RemoteItemListDecoding, LargeListsDecode) {
  // Larger than the parser a thread keeps, so that path runs too.
  std::string text = R"({"items":[)";
  for (int i = 0; i < 20000; ++i) {
    text += (i ? "," : "") +
            item(R"("size":)" + std::to_string(i) + R"(,"modifiedAt":"2026-12-16T10:00:00.123Z")");
  }
  text += "]}";
  // 20000 items of about 87 bytes give roughly 1.7 MB, so this bound holds with room to spare.
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  const auto list = decoded<RemoteItemList>(text);
  ASSERT_EQ(list.items.size(), 20000u);
  EXPECT_EQ(list.items.back().size, 19999);
  EXPECT_TRUE(list.items.back().modifiedAt.has_value());
}

// downloadUrl is any string and is not checked as a URL; item is decoded before downloadUrl, so an
// incomplete item is reported ahead of a wrong-typed downloadUrl.
TEST(OtherResultDecoding, ContentsDeletionAndFault) {
  const auto contents =
      decoded<RemoteItemContents>(R"({"downloadUrl":"not even a url","item":)" + item("") + "}");
  EXPECT_EQ(contents.downloadUrl, "not even a url");
  EXPECT_EQ(contents.item.identifier, "i");
  expectFailures<RemoteItemContents>({
      {R"({"item":)" + item("") + "}", Kind::missingMember, "downloadUrl"},
      {R"({"item":null,"downloadUrl":"u"})", Kind::nullValue, "item"},
      {R"({"item":{"identifier":"i"},"downloadUrl":1})", Kind::missingMember, "item.filename"},
      {R"({"item":)" + item("") + R"(,"downloadUrl":1})", Kind::wrongType, "downloadUrl"},
  });

  // RemoteDeletion's identifier is optional: absent and null both give nullopt.
  EXPECT_EQ(decoded<RemoteDeletion>("{}").identifier, std::nullopt);
  EXPECT_EQ(decoded<RemoteDeletion>(R"({"identifier":null})").identifier, std::nullopt);
  EXPECT_EQ(decoded<RemoteDeletion>(R"({"identifier":"x"})").identifier, "x");
  expectFailures<RemoteDeletion>({{R"({"identifier":5})", Kind::wrongType, "identifier"}});

  // Extra members such as data are ignored; code must be an int64 integer and message a non-null
  // string.
  EXPECT_EQ(decoded<BackendFault>(R"({"code":-32001,"message":"gone","data":{"x":[1]}})"),
            (BackendFault{-32001, "gone"}));
  expectFailures<BackendFault>({
      {R"({"code":-32001})", Kind::missingMember, "message"},
      {R"({"message":"m"})", Kind::missingMember, "code"},
      {R"({"code":"-32001","message":"m"})", Kind::wrongType, "code"},
      {R"({"code":-32001.5,"message":"m"})", Kind::numberDoesNotFit, "code"},
      {R"({"code":-9223372036854775809,"message":"m"})", Kind::numberDoesNotFit, "code"},
      {R"({"code":1,"message":null})", Kind::nullValue, "message"},
  });
}

// result and error are each optional and decoded on their own, and jsonrpc and id are not checked,
// so "1.0" and a numeric id pass; when both parts are present, both must decode.
TEST(EnvelopeDecoding, ResultAndErrorAreIndependentButBothMustDecode) {
  using Envelope = BackendResponseEnvelope<RemoteItem>;
  const std::string fault = R"({"code":-32001,"message":"gone"})";
  const auto both = decoded<Envelope>(R"({"jsonrpc":"2.0","id":"x","result":)" + item("") +
                                      R"(,"error":)" + fault + "}");
  EXPECT_TRUE(both.result.has_value());
  EXPECT_EQ(both.error, (BackendFault{-32001, "gone"}));

  const std::pair<std::string, Envelope> cases[] = {
      {R"({"result":null})", Envelope{}},
      {R"({})", Envelope{}},
      {R"({"jsonrpc":"1.0","id":7,"error":null,"result":)" + item("") + "}",
       Envelope{decoded<RemoteItem>(item("")), std::nullopt}},
      {R"({"error":)" + fault + "}", Envelope{std::nullopt, BackendFault{-32001, "gone"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decoded<Envelope>(text), expected) << text;

  // result is checked before error whatever their order in the text, and paths are prefixed with
  // "result." or "error.".
  expectFailures<Envelope>({
      {R"({"result":{"filename":"f"},"error":)" + fault + "}", Kind::missingMember,
       "result.identifier"},
      {R"({"error":)" + fault + R"(,"result":{"filename":"f"}})", Kind::missingMember,
       "result.identifier"},
      {R"({"result":)" + item("") + R"(,"error":{"code":1}})", Kind::missingMember,
       "error.message"},
      {R"({"error":{"code":"1","message":"m"}})", Kind::wrongType, "error.code"},
      {R"({"result":5})", Kind::wrongType, "result"},
      {R"([{"result":{}}])", Kind::wrongType, "the top level"},
  });
  expectFailures<BackendResponseEnvelope<RemoteItemList>>({
      {R"({"result":{"items":[)" + item("") + R"(,{"identifier":"b"}]}})", Kind::missingMember,
       "result.items[1].filename"},
  });
  // An empty result object still yields a present RemoteDeletion, not nullopt.
  EXPECT_EQ(decoded<BackendResponseEnvelope<RemoteDeletion>>(R"({"result":{}})").result,
            RemoteDeletion{});
  EXPECT_EQ(decoded<BackendResponseEnvelope<RemoteItemContents>>(
                R"({"result":{"item":)" + item("") + R"(,"downloadUrl":"u"}})")
                .result->downloadUrl,
            "u");
}

// localizedDescription quotes the member name in curly quotes and names the expected type;
// debugDescription gives the kind, the full path, and expected against found.
TEST(DecodingError, DescriptionsSayWhatFailedAndWhere) {
  const auto failure =
      decode<BackendResponseEnvelope<RemoteItemList>>(
          R"({"result":{"items":[)" + item("") + R"(,{"identifier":"b",)" + R"("filename":7}]}})")
          .error();
  EXPECT_NE(failure.localizedDescription().find("\u201c"
                                                "filename\u201d"),
            std::string::npos);
  EXPECT_NE(failure.localizedDescription().find("a string"), std::string::npos);
  EXPECT_EQ(failure.debugDescription(),
            "wrong type at result.items[1].filename: expected a string, found a number");

  // A list element is named as such, not as the list that holds it.
  EXPECT_EQ(decode<RemoteItemList>(R"({"items":[{"identifier":"a","filename":"b"},null]})")
                .error()
                .localizedDescription(),
            "The data couldn\u2019t be read because element 1 of \u201citems\u201d is not an "
            "object.");

  // Malformed text is described as such in both forms, with no path.
  const auto malformed = decode<RemoteItem>(R"({"identifier":"i","x":tru})").error();
  EXPECT_NE(malformed.localizedDescription().find("well-formed JSON"), std::string::npos);
  EXPECT_NE(malformed.debugDescription().find("not well-formed JSON"), std::string::npos);

  // rfind at position 0 tests only the prefix; the rest of the message is left open.
  EXPECT_EQ(decode<RemoteItem>(item(R"("size":1e3)"))
                .error()
                .debugDescription()
                .rfind("number at size is not an integer", 0),
            0u);
  EXPECT_EQ(decode<RemoteItem>("{}").error().debugDescription(), "missing member at identifier");
}

}  // namespace
