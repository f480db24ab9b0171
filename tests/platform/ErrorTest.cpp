/*
 * Checks platform::Error, which has a domain, a code and a description. A typed value can be
 * attached with Error::from and read back with as<T>. User info can hold values of any type. POSIX
 * errors carry the errno and its system text. The helpers in CocoaError.h must keep the platform's
 * numeric codes and build invalid-UTF-8 errors with the caller's text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/error/CocoaError.h"
#include "platform/error/Error.h"

namespace {

// Sample and Detailed are only types to attach to errors; Detailed carries data that the domain,
// code and description leave out.
enum class Sample { first, second };
struct Detailed {
  std::string text;
};

TEST(Error, TypedErrorIsRecognisedAgainAndOthersAreNot) {
  auto e = platform::Error::from(Sample::second, "Sample.Domain", 1, "second went wrong");
  EXPECT_EQ(e.domain(), "Sample.Domain");
  EXPECT_EQ(e.code(), 1);
  // as<T> gives a pointer to the attached value when its type is T, and null for any other type.
  ASSERT_NE(e.as<Sample>(), nullptr);
  EXPECT_EQ(*e.as<Sample>(), Sample::second);
  EXPECT_EQ(e.as<Detailed>(), nullptr);

  // Data that the value form leaves out survives the round trip.
  auto d = platform::Error::from(Detailed{"kept"}, "Sample.Domain", 2, "");
  // A copy of the error keeps its attached value.
  platform::Error copy = d;
  ASSERT_NE(copy.as<Detailed>(), nullptr);
  EXPECT_EQ(copy.as<Detailed>()->text, "kept");

  // An error built without from has no attached value.
  platform::Error plain("Other", 3, "x");
  EXPECT_EQ(plain.as<Sample>(), nullptr);
}

TEST(Error, PosixCarriesErrnoAndStrerror) {
  auto e = platform::Error::posix(ENOENT);
  EXPECT_EQ(e.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.localizedDescription(), "No such file or directory");
  EXPECT_TRUE(e.is("NSPOSIXErrorDomain", ENOENT));
}

TEST(Error, UserInfoHoldsValuesOfAnyType) {
  platform::Error e("D", -5, "text");
  // Values keep their types: reading with another type gives null, just like a missing key.
  e.setUserInfo("count", 3);
  e.setUserInfo("name", std::string("n"));
  ASSERT_NE(e.userInfoValue<int>("count"), nullptr);
  EXPECT_EQ(*e.userInfoValue<int>("count"), 3);
  EXPECT_EQ(e.userInfoValue<std::string>("count"), nullptr);
  EXPECT_EQ(e.userInfoValue<int>("missing"), nullptr);
  EXPECT_EQ(*e.userInfoValue<std::string>("name"), "n");
}

TEST(Error, DescriptionFallsBackToDomainAndCode) {
  platform::Error e("Some.Domain", 7);
  // With no description given, the fallback contains the domain and code; find is used so any text
  // around them is allowed.
  EXPECT_NE(e.localizedDescription().find("Some.Domain error 7"), std::string::npos);
}

// The numbers are what peers and stored files see: a renumbered code is a different error.
TEST(Error, CocoaCodesKeepThePlatformsNumbers) {
  using platform::CocoaErrorCode;
  // Each enumerator maps to a number; for example coderInvalidValue is 4866.
  const struct {
    CocoaErrorCode code;
    std::int64_t number;
  } cases[] = {
      {CocoaErrorCode::fileNoSuchFile, 4},
      {CocoaErrorCode::fileReadUnknown, 256},
      {CocoaErrorCode::fileReadCorruptFile, 259},
      {CocoaErrorCode::fileReadNoSuchFile, 260},
      {CocoaErrorCode::fileReadUnsupportedScheme, 262},
      {CocoaErrorCode::fileWriteNoPermission, 513},
      {CocoaErrorCode::fileWriteInvalidFileName, 514},
      {CocoaErrorCode::userCancelled, 3072},
      {CocoaErrorCode::coderInvalidValue, 4866},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const platform::Error e = platform::cocoaError(c.code, "text");
    EXPECT_TRUE(e.is("NSCocoaErrorDomain", c.number));
    EXPECT_TRUE(platform::isCocoaError(e, c.code));
    EXPECT_EQ(e.localizedDescription(), "text");
    // cocoaError adds no user info, only the domain, the code and the text.
    EXPECT_TRUE(e.userInfo().empty());
  }
  // The same number in another domain is not a Cocoa error.
  EXPECT_FALSE(platform::isCocoaError(platform::Error("NSPOSIXErrorDomain", 4),
                                      CocoaErrorCode::fileNoSuchFile));
  // Without text, the description matches that of a plain Error with the same domain and code.
  EXPECT_EQ(platform::cocoaError(CocoaErrorCode::userCancelled).localizedDescription(),
            platform::Error("NSCocoaErrorDomain", 3072).localizedDescription());
}

TEST(Error, InvalidUtf8IsTheEncodersInvalidValueWithTheCallersText) {
  EXPECT_EQ(platform::dataNotWritableText(),
            "The data couldn\u2019t be written because it isn\u2019t in the correct format.");
  // With a detail, the text becomes the default sentence without its period, then ": ", the detail
  // and a period.
  EXPECT_EQ(platform::dataNotWritableText("a text is not valid UTF-8"),
            "The data couldn\u2019t be written because it isn\u2019t in the correct format: a text "
            "is not valid UTF-8.");
  const platform::Error plain = platform::invalidUtf8Error();
  EXPECT_TRUE(plain.is("NSCocoaErrorDomain", 4866));
  EXPECT_EQ(plain.localizedDescription(), platform::dataNotWritableText());
  // The caller's text replaces the default description, while the code stays 4866.
  EXPECT_EQ(platform::invalidUtf8Error("The list couldn\u2019t be saved.").localizedDescription(),
            "The list couldn\u2019t be saved.");
}

}  // namespace
