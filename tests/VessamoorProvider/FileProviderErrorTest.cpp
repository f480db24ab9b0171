/*
 * Checks how errors are turned into the domain and code handed to the platform, and which cases
 * log. A parameterised table covers every BackendError case plus no error at all. Plain tests
 * cover platform errors given directly, backend errors carried in platform form, download errors,
 * and the deletion-rejected error that carries an item. Each test captures the log for its own
 * scope with a ScopedLogCapture.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "macos/VessamoorProvider/internal/FileProviderError.h"
#include "platform/fileprovider/Errors.h"
#include "tests/support/ScopedLogCapture.h"

namespace {

using vessamoor::BackendError;
using vessamoor::contentDownloadError;
using vessamoor::fileProviderError;

constexpr const char* kFileProvider = "NSFileProviderErrorDomain";
constexpr const char* kCocoa = "NSCocoaErrorDomain";

// One row of the table below: name becomes the instance's name, and an empty given stands for no
// error at all, which maps like an unusable response.
struct MappingCase {
  const char* name;
  std::optional<BackendError> given;
  const char* domain;
  std::int64_t code;
};

class FileProviderErrorMapping : public ::testing::TestWithParam<MappingCase> {};

// Every mapping gives an error with empty userInfo. Only a badResponse logs, and then exactly one
// line at error level with the message appended; for badResponseEmpty that line ends in ": ". A
// line at any other level would push the total past one.
TEST_P(FileProviderErrorMapping, GivesThePlatformErrorAndLogsOnlyUnusableResponses) {
  const auto& c = GetParam();
  testsupport::ScopedLogCapture logs;
  auto error = fileProviderError(c.given);
  EXPECT_EQ(error.domain(), c.domain);
  EXPECT_EQ(error.code(), c.code);
  EXPECT_TRUE(error.userInfo().empty());
  if (c.given && c.given->kind() == BackendError::Case::badResponse) {
    ASSERT_EQ(logs.messages(platform::LogLevel::error).size(), 1u);
    EXPECT_EQ(logs.messages(platform::LogLevel::error)[0],
              "the backend returned an unusable response: " + c.given->message());
    EXPECT_EQ(logs.messages().size(), 1u);
  } else {
    EXPECT_TRUE(logs.messages().empty());
  }
}

// The lambda turns each row's name into the instance name, so the names must stay unique and valid
// as test names.
INSTANTIATE_TEST_SUITE_P(
    EveryCase, FileProviderErrorMapping,
    ::testing::Values(
        MappingCase{"absent", std::nullopt, kFileProvider, -2005},
        MappingCase{"hostNotConnected", BackendError::hostNotConnected(), kFileProvider, -1004},
        MappingCase{"timedOut", BackendError::timedOut(), kFileProvider, -1004},
        MappingCase{"itemNotFound", BackendError::itemNotFound(), kFileProvider, -1005},
        MappingCase{"nameCollision", BackendError::nameCollision(), kFileProvider, -1001},
        MappingCase{"notAuthenticated", BackendError::notAuthenticated(), kFileProvider, -1000},
        MappingCase{"permissionDenied", BackendError::permissionDenied(), kCocoa, 513},
        MappingCase{"excludedFromSync", BackendError::excludedFromSync(), kFileProvider, -2010},
        MappingCase{"deletionRejected", BackendError::deletionRejected(), kFileProvider, -1006},
        MappingCase{"badResponse", BackendError::badResponse("id was not a string"), kFileProvider,
                    -2005},
        MappingCase{"badResponseEmpty", BackendError::badResponse(""), kFileProvider, -2005}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A platform error given as such is never mapped by its own domain or code. A POSIX error, one
// already in the file provider domain with -1004, and one with -999 all come out as -2005, like an
// empty optional, and none of them logs.
TEST(FileProviderError, APlatformErrorIsNeverPassedThrough) {
  testsupport::ScopedLogCapture logs;
  for (const auto& given : {platform::Error::posix(ENOSPC), platform::Error(kFileProvider, -1004),
                            platform::Error("NSURLErrorDomain", -999)}) {
    auto error = fileProviderError(std::optional<platform::Error>(given));
    EXPECT_TRUE(error.is(kFileProvider, -2005)) << given.domain() << ' ' << given.code();
  }
  EXPECT_TRUE(fileProviderError(std::optional<platform::Error>()).is(kFileProvider, -2005));
  EXPECT_TRUE(logs.messages().empty());
}

// A BackendError that went through toError() is recognised again: timedOut keeps its mapping, and
// badResponse still logs its message, here "x", as the only line.
TEST(FileProviderError, ABackendErrorInItsPlatformFormIsRecognised) {
  testsupport::ScopedLogCapture logs;
  auto error =
      fileProviderError(std::optional<platform::Error>(BackendError::timedOut().toError()));
  EXPECT_TRUE(error.is(kFileProvider, -1004));
  error =
      fileProviderError(std::optional<platform::Error>(BackendError::badResponse("x").toError()));
  EXPECT_TRUE(error.is(kFileProvider, -2005));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"the backend returned an unusable response: x"});
}

// Only code -999 in NSURLErrorDomain becomes Cocoa 3072, with empty userInfo. No error, other URL
// codes, -999 in another domain and a POSIX ECANCELED all give file provider -1004.
TEST(ContentDownloadError, OnlyACancelledLoadIsTheUsersCancellation) {
  EXPECT_TRUE(contentDownloadError(std::nullopt).is(kFileProvider, -1004));
  EXPECT_TRUE(contentDownloadError(platform::Error("NSURLErrorDomain", -999)).is(kCocoa, 3072));
  EXPECT_TRUE(contentDownloadError(platform::Error("NSURLErrorDomain", -999)).userInfo().empty());
  for (std::int64_t code : {-1001, -1005, -1004, -1}) {
    EXPECT_TRUE(
        contentDownloadError(platform::Error("NSURLErrorDomain", code)).is(kFileProvider, -1004))
        << code;
  }
  // The same code in another domain is not a cancelled load.
  EXPECT_TRUE(contentDownloadError(platform::Error(kCocoa, -999)).is(kFileProvider, -1004));
  EXPECT_TRUE(contentDownloadError(platform::Error::posix(ECANCELED)).is(kFileProvider, -1004));
}

// makeRejectedDeletionError attaches the kept item so that rejectedDeletionItem can return it. An
// error with the same code made by makeError carries none, so the item does not follow from the
// code.
TEST(FileProviderError, RejectedDeletionCarriesTheKeptItem) {
  auto item = std::make_shared<platform::fileprovider::ItemRecord>();
  item->identifier = "kept";
  auto error = platform::fileprovider::makeRejectedDeletionError(item);
  EXPECT_TRUE(error.is(kFileProvider, -1006));
  ASSERT_TRUE(platform::fileprovider::rejectedDeletionItem(error));
  EXPECT_EQ(platform::fileprovider::rejectedDeletionItem(error)->itemIdentifier(), "kept");
  EXPECT_FALSE(platform::fileprovider::rejectedDeletionItem(
      platform::fileprovider::makeError(platform::fileprovider::ErrorCode::deletionRejected)));
}

}  // namespace
