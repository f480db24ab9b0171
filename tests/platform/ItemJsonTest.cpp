// The item and error forms of the system channel: exact texts, round trips with optional
// members left out, and what reading refuses.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fileprovider/Errors.h"
#include "platform/systemchannel/ErrorJson.h"
#include "platform/systemchannel/ItemJson.h"
#include "platform/time/InternetDateTime.h"

namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono;

std::string itemText(const fp::Item& item) {
  platform::JsonWriter json;
  fp::writeItemJson(json, item);
  return json.take().value_or("<not UTF-8>");
}

std::string errorText(const platform::Error& error) {
  platform::JsonWriter json;
  fp::writeErrorJson(json, error);
  return json.take().value_or("<not UTF-8>");
}

std::shared_ptr<fp::ItemRecord> read(std::string_view json) {
  auto read = fp::readItemJson(json);
  if (auto* failure = std::get_if<fp::JsonReadFailure>(&read)) {
    ADD_FAILURE() << json << ": " << failure->description;
    return nullptr;
  }
  return std::get<std::shared_ptr<fp::ItemRecord>>(read);
}

fp::ItemRecord fullItem() {
  fp::ItemRecord item;
  item.identifier = "id/1 \"quoted\"";
  item.parentIdentifier = fp::kRootContainerItemIdentifier;
  item.name = "Résumé\nnotes.txt";
  item.type = platform::ContentType("text/plain");
  item.size = -1;  // the type allows it; the form carries it as it stands
  item.modificationDate =
      platform::Date(sys_days(year(2026) / 12 / 16) + hours(10) + milliseconds(123));
  item.capabilityBits = fp::capabilities::kAllowsReading | fp::capabilities::kAllowsDeleting;
  item.policy = fp::ContentPolicy::downloadLazilyAndEvictOnRemoteUpdate;
  item.version = fp::ItemVersion{fp::bytesOf("v1"), fp::Bytes{0, 255, 16}};
  return item;
}

void expectSameItem(const fp::Item& a, const fp::Item& b) {
  EXPECT_EQ(a.itemIdentifier(), b.itemIdentifier());
  EXPECT_EQ(a.parentItemIdentifier(), b.parentItemIdentifier());
  EXPECT_EQ(a.filename(), b.filename());
  EXPECT_EQ(a.contentType(), b.contentType());
  EXPECT_EQ(a.documentSize(), b.documentSize());
  EXPECT_EQ(a.contentModificationDate(), b.contentModificationDate());
  EXPECT_EQ(a.capabilities(), b.capabilities());
  EXPECT_EQ(a.contentPolicy(), b.contentPolicy());
  EXPECT_EQ(a.itemVersion(), b.itemVersion());
}

TEST(ItemJson, WritesEveryPropertyInItsForm) {
  EXPECT_EQ(
      itemText(fullItem()),
      R"({"itemIdentifier":"id\/1 \"quoted\"",)"
      R"("parentItemIdentifier":"NSFileProviderRootContainerItemIdentifier",)"
      R"("filename":"Résumé\nnotes.txt","contentType":"text\/plain","documentSize":-1,)"
      R"("contentModificationDate":"2026-12-16T10:00:00.123Z","capabilities":33,)"
      R"("contentPolicy":2,"itemVersion":{"contentVersion":"djE=","metadataVersion":"AP8Q"}})");
}

TEST(ItemJson, LeavesOutWhatTheItemDoesNotHave) {
  fp::ItemRecord item;
  item.identifier = "a";
  item.parentIdentifier = "b";
  item.name = "c";
  EXPECT_EQ(itemText(item), R"({"itemIdentifier":"a","parentItemIdentifier":"b","filename":"c"})");
  // A date that RFC 3339 cannot write is left out rather than written wrong.
  item.modificationDate = platform::Date(sys_days(year(10000) / 1 / 1));
  EXPECT_EQ(itemText(item), R"({"itemIdentifier":"a","parentItemIdentifier":"b","filename":"c"})");
}

TEST(ItemJson, RoundTripsWithAnyOptionalMemberLeftOut) {
  const auto full = fullItem();
  expectSameItem(*read(itemText(full)), full);
  // Each optional property left out in turn, and all of them at once.
  std::vector<std::function<void(fp::ItemRecord&)>> removals = {
      [](auto& i) { i.type.reset(); },
      [](auto& i) { i.size.reset(); },
      [](auto& i) { i.modificationDate.reset(); },
      [](auto& i) { i.capabilityBits.reset(); },
      [](auto& i) { i.policy.reset(); },
      [](auto& i) { i.version.reset(); },
      [](auto& i) {
        i.type.reset();
        i.size.reset();
        i.modificationDate.reset();
        i.capabilityBits.reset();
        i.policy.reset();
        i.version.reset();
      }};
  for (std::size_t n = 0; n < removals.size(); ++n) {
    auto item = fullItem();
    removals[n](item);
    auto text = itemText(item);
    auto back = read(text);
    ASSERT_TRUE(back) << n;
    expectSameItem(*back, item);
    EXPECT_EQ(itemText(*back), text) << n;
  }
}

TEST(ItemJson, DatesKeepMillisecondsOverTheWholeRange) {
  for (auto date : {platform::Date(sys_days(year(0) / 1 / 1)),
                    platform::Date(sys_days(year(1969) / 12 / 31) + hours(23) + milliseconds(999)),
                    platform::Date(sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) +
                                   seconds(59) + milliseconds(999))}) {
    fp::ItemRecord item;
    item.identifier = item.parentIdentifier = item.name = "x";
    item.modificationDate = date;
    auto back = read(itemText(item));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->contentModificationDate(), date) << itemText(item);
  }
  // Microseconds below a millisecond are cut, not rounded.
  fp::ItemRecord item;
  item.identifier = item.parentIdentifier = item.name = "x";
  item.modificationDate = platform::Date(sys_days(year(2026) / 1 / 1) + microseconds(1999));
  EXPECT_NE(itemText(item).find("2026-01-01T00:00:00.001Z"), std::string::npos);
}

TEST(ItemJson, ReadingIgnoresUnknownMembersAndTakesNullAsAbsent) {
  auto item =
      read(R"({"itemIdentifier":"a","parentItemIdentifier":"b","filename":"c","contentType":null,)"
           R"("documentSize":null,"itemVersion":null,"later":{"x":[1,2]},"capabilities":7})");
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->contentType());
  EXPECT_FALSE(item->documentSize());
  EXPECT_FALSE(item->itemVersion());
  EXPECT_EQ(item->capabilities(), 7u);
}

TEST(ItemJson, ReadingRefusesMissingAndMistypedMembers) {
  const std::string base = R"("itemIdentifier":"a","parentItemIdentifier":"b","filename":"c")";
  struct Case {
    std::string json;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"parentItemIdentifier":"b","filename":"c"})", R"(member "itemIdentifier" is missing)"},
      {R"({"itemIdentifier":"a","filename":"c"})", R"(member "parentItemIdentifier" is missing)"},
      {R"({"itemIdentifier":"a","parentItemIdentifier":"b"})", R"(member "filename" is missing)"},
      {R"({"itemIdentifier":1,"parentItemIdentifier":"b","filename":"c"})",
       R"(member "itemIdentifier" is not a string)"},
      {"{" + base + R"(,"documentSize":1.5})", R"(member "documentSize" is not a signed)"},
      {"{" + base + R"(,"documentSize":9223372036854775808})",
       R"(member "documentSize" is not a signed)"},
      {"{" + base + R"(,"capabilities":-1})", R"(member "capabilities" is not an unsigned)"},
      {"{" + base + R"(,"contentPolicy":4})", R"(member "contentPolicy" is not a content policy)"},
      {"{" + base + R"(,"contentType":5})", R"(member "contentType" is not a string)"},
      {"{" + base + R"(,"contentModificationDate":"2026-12-16T10:00:00Z"})",
       R"(member "contentModificationDate" is not an RFC 3339 date)"},
      {"{" + base + R"(,"contentModificationDate":"2026-02-30T10:00:00.000Z"})",
       R"(member "contentModificationDate" is not an RFC 3339 date)"},
      {"{" + base + R"(,"itemVersion":{"contentVersion":"djE="}})",
       R"(member "itemVersion": member "metadataVersion" is missing)"},
      {"{" + base + R"(,"itemVersion":{"contentVersion":"djE","metadataVersion":""}})",
       R"(member "itemVersion": member "contentVersion" is not valid base64)"},
      {"{" + base + R"(,"itemVersion":[]})", R"(member "itemVersion" is not an object)"},
      {"[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = fp::readItemJson(c.json);
    auto* failure = std::get_if<fp::JsonReadFailure>(&result);
    ASSERT_TRUE(failure) << c.json;
    EXPECT_EQ(failure->description.rfind(c.failure, 0), 0u)
        << c.json << " gave " << failure->description;
  }
}

TEST(ErrorJson, WritesDomainCodeDescriptionAndUserInfo) {
  EXPECT_EQ(errorText(fp::makeError(fp::ErrorCode::noSuchItem)),
            R"({"domain":"NSFileProviderErrorDomain","code":-1005,"localizedDescription":)"
            R"("The operation couldn't be completed because the item does not exist.",)"
            R"("userInfo":{}})");
  platform::Error error("D", 7, "text");
  error.setUserInfo("b", std::string("two"));
  error.setUserInfo("a", std::int64_t{1});
  error.setUserInfo("c", true);
  error.setUserInfo("d", platform::Error("Inner", -3, "inner"));
  error.setUserInfo("e", 2.5);  // no JSON form here: left out
  EXPECT_EQ(errorText(error),
            R"({"domain":"D","code":7,"localizedDescription":"text","userInfo":{"a":1,"b":"two",)"
            R"("c":true,"d":{"domain":"Inner","code":-3,"localizedDescription":"inner",)"
            R"("userInfo":{}}}})");
}

TEST(ErrorJson, TheKeptItemOfARejectedDeletionTravelsAsAnItem) {
  auto kept = std::make_shared<fp::ItemRecord>(fullItem());
  const auto text = errorText(fp::makeRejectedDeletionError(kept));
  EXPECT_NE(text.find(R"("userInfo":{"NSFileProviderErrorItem":{"itemIdentifier":)"),
            std::string::npos)
      << text;
  auto back = fp::readErrorJson(text);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(back));
  const auto& error = std::get<platform::Error>(back);
  EXPECT_TRUE(error.is(platform::kFileProviderErrorDomain, -1006));
  auto item = fp::rejectedDeletionItem(error);
  ASSERT_TRUE(item);
  expectSameItem(*item, *kept);
}

TEST(ErrorJson, ReadingNeedsDomainAndCode) {
  for (const char* json :
       {R"({"code":1})", R"({"domain":"D"})", R"({"domain":"D","code":"1"})",
        R"({"domain":"D","code":1,"userInfo":{"NSFileProviderErrorItem":{}}})"}) {
    EXPECT_TRUE(std::holds_alternative<fp::JsonReadFailure>(fp::readErrorJson(json))) << json;
  }
  auto error = fp::readErrorJson(R"({"domain":"D","code":3,"userInfo":{"k":"v","n":-2}})");
  ASSERT_TRUE(std::holds_alternative<platform::Error>(error));
  EXPECT_EQ(*std::get<platform::Error>(error).userInfoValue<std::string>("k"), "v");
  EXPECT_EQ(*std::get<platform::Error>(error).userInfoValue<std::int64_t>("n"), -2);
}

// The estimates that bound what answers hold while they wait to be written: near the text
// written, for short texts and long ones; for an item of three short texts, above it (such an
// item still holds a few hundred bytes).
TEST(ItemJson, TheEstimatesOfWhatIsWrittenAreNearTheText) {
  auto file = fullItem();  // as the host app's files come: a digest for a metadata version
  file.identifier = "file-000123";
  file.parentIdentifier = "folder-000007";
  file.name = "Quarterly report.pdf";
  file.type = platform::ContentType("com.adobe.pdf");
  file.size = 1234567;
  file.version = fp::ItemVersion{fp::bytesOf("v7"), fp::Bytes(32, 0xab)};
  auto longTexts = fullItem();
  longTexts.identifier = std::string(5000, 'i');
  longTexts.parentIdentifier = std::string(3000, 'p');
  longTexts.name = std::string(255, 'n');
  fp::ItemRecord bare;
  bare.identifier = "a";
  bare.parentIdentifier = "p";
  bare.name = "a.txt";
  platform::Error longError("D", 7, std::string(4000, 'd'));
  longError.setUserInfo("text", std::string(3000, 't'));
  longError.setUserInfo("inner", platform::Error("Inner", -3, std::string(2000, 'i')));
  const auto rejected = fp::makeRejectedDeletionError(std::make_shared<fp::ItemRecord>(longTexts));
  struct Row {
    const char* what;
    std::size_t estimate;
    std::size_t written;
  };
  const Row rows[] = {
      {"a file", fp::estimatedItemJsonBytes(file), itemText(file).size()},
      {"an item with long texts", fp::estimatedItemJsonBytes(longTexts),
       itemText(longTexts).size()},
      {"an error", fp::estimatedErrorJsonBytes(fp::makeError(fp::ErrorCode::noSuchItem)),
       errorText(fp::makeError(fp::ErrorCode::noSuchItem)).size()},
      {"an error with long texts", fp::estimatedErrorJsonBytes(longError),
       errorText(longError).size()},
      {"a rejected deletion's error", fp::estimatedErrorJsonBytes(rejected),
       errorText(rejected).size()},
  };
  for (const auto& row : rows) {
    EXPECT_GE(row.estimate * 5, row.written * 4) << row.what << ": " << row.estimate;
    EXPECT_LE(row.estimate * 2, row.written * 3) << row.what << ": " << row.estimate;
  }
  EXPECT_GE(fp::estimatedItemJsonBytes(bare), itemText(bare).size());
  EXPECT_LE(fp::estimatedItemJsonBytes(bare), 400u);
}

TEST(InternetDateTime, ParsesWhatItWritesAndNothingElse) {
  const auto date = platform::Date(sys_days(year(2026) / 12 / 16) + hours(10) + milliseconds(123));
  EXPECT_EQ(platform::parseInternetDateTime("2026-12-16T10:00:00.123Z"), date);
  EXPECT_EQ(platform::parseInternetDateTime("2026-12-16T10:00:00.123456Z"),
            date + microseconds(456));
  for (const char* text :
       {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00.123", "2026-12-16", "2026-12-16t10:00:00.123Z",
        "2026-12-16T10:00:00.123+01:00", "2026-12-16T24:00:00.000Z", "2026-12-16T10:00:00.1234567Z",
        " 2026-12-16T10:00:00.123Z", "2026-12-16T10:00:00.12aZ"}) {
    EXPECT_FALSE(platform::parseInternetDateTime(text)) << text;
  }
}

}  // namespace
