// The session's errors: the platform's own numbers in "NSURLErrorDomain", so that whoever maps
// them (the content fetch's error mapping, a host app reading them) sees what it knows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/urlsession/UrlError.h"

namespace {

using platform::UrlErrorCode;

// Each row pairs an enum value with the number it must carry, so a new code needs only a new row
// here.
TEST(UrlError, CodesAreThePlatformsNumbers) {
  const struct {
    UrlErrorCode code;
    std::int64_t number;
  } codes[] = {
      {UrlErrorCode::unknown, -1},
      {UrlErrorCode::cancelled, -999},
      {UrlErrorCode::badUrl, -1000},
      {UrlErrorCode::timedOut, -1001},
      {UrlErrorCode::unsupportedUrl, -1002},
      {UrlErrorCode::cannotFindHost, -1003},
      {UrlErrorCode::cannotConnectToHost, -1004},
      {UrlErrorCode::networkConnectionLost, -1005},
      {UrlErrorCode::httpTooManyRedirects, -1007},
      {UrlErrorCode::resourceUnavailable, -1008},
      {UrlErrorCode::badServerResponse, -1011},
      {UrlErrorCode::cannotDecodeContentData, -1016},  // -1015 is "cannot decode raw data"
      {UrlErrorCode::cannotParseResponse, -1017},
      {UrlErrorCode::fileDoesNotExist, -1100},
      {UrlErrorCode::fileIsDirectory, -1101},
      {UrlErrorCode::noPermissionsToReadFile, -1102},
      {UrlErrorCode::dataLengthExceedsMaximum, -1103},
      {UrlErrorCode::secureConnectionFailed, -1200},
      {UrlErrorCode::serverCertificateUntrusted, -1202},
      {UrlErrorCode::cannotCreateFile, -3000},
      {UrlErrorCode::cannotWriteToFile, -3003},
  };
  // For every row, the error must sit in "NSURLErrorDomain" with exactly the listed number, be
  // recognised by isUrlError as that code, and have a non-empty description. The number is
  // streamed on the last check because that check alone would not say which code lacks text.
  for (const auto& c : codes) {
    const auto error = platform::urlError(c.code);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_EQ(error.code(), c.number);
    EXPECT_TRUE(platform::isUrlError(error, c.code));
    EXPECT_FALSE(error.localizedDescription().empty()) << c.number;
  }
}

TEST(UrlError, CarriesTheFailingUrlAndTheErrorBehindIt) {
  // A code given alone carries no user info, so the keys checked below come only from the URL and
  // the underlying error passed in.
  const auto plain = platform::urlError(UrlErrorCode::timedOut);
  EXPECT_TRUE(plain.userInfo().empty());
  const auto error = platform::urlError(UrlErrorCode::cannotWriteToFile, "http://h/x",
                                        platform::Error::posix(ENOSPC));
  // The ASSERT stops the test before a null result would be dereferenced.
  const auto* url = error.userInfoValue<std::string>(platform::kErrorFailingUrlStringKey);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(*url, "http://h/x");
  // The underlying error keeps its own POSIX domain and ENOSPC code, not a URL error number.
  const auto* underlying = error.userInfoValue<platform::Error>(platform::kUnderlyingErrorKey);
  ASSERT_NE(underlying, nullptr);
  EXPECT_TRUE(underlying->is(platform::kPosixErrorDomain, ENOSPC));
}

}  // namespace
