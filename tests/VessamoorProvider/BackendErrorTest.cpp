/*
 * Checks how BackendError turns into a platform::Error and how backend faults map onto its cases.
 * The first test walks every case and requires the fixed domain, the case's own numeric code, a
 * description that names the domain but leaks no message text, an empty userInfo, and a round trip
 * back through as<BackendError>(). The other tests require that only badResponse keeps a message.
 * Known fault codes must pick a named case, while any other code, including both int64 extremes,
 * becomes badResponse with the code and message written into its text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using vessamoor::BackendError;
using vessamoor::BackendFault;
using Case = BackendError::Case;

TEST(BackendError, PlatformFormHasDomainAndCodeButNoMessage) {
  // Codes run 0 through 8 in this order; the badResponse message holds "secret" so that a leak
  // into the description would be found.
  const std::pair<BackendError, std::int64_t> cases[] = {
      {BackendError::badResponse("secret detail"), 0},
      {BackendError::hostNotConnected(), 1},
      {BackendError::timedOut(), 2},
      {BackendError::itemNotFound(), 3},
      {BackendError::nameCollision(), 4},
      {BackendError::notAuthenticated(), 5},
      {BackendError::permissionDenied(), 6},
      {BackendError::excludedFromSync(), 7},
      {BackendError::deletionRejected(), 8},
  };
  for (const auto& [typed, code] : cases) {
    const platform::Error error = typed.toError();
    EXPECT_EQ(error.domain(), "VessamoorProvider.BackendError");
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.localizedDescription().find("secret"), std::string::npos);
    EXPECT_NE(error.localizedDescription().find("VessamoorProvider.BackendError"),
              std::string::npos);
    EXPECT_TRUE(error.userInfo().empty());
    ASSERT_NE(error.as<BackendError>(), nullptr);
    EXPECT_EQ(*error.as<BackendError>(), typed);
  }
  // The message is hidden from the description but survives the round trip: badResponse("x")
  // through toError and back still has message "x".
  EXPECT_EQ(vessamoor::toError(BackendError::badResponse("x")).as<BackendError>()->message(), "x");
}

TEST(BackendError, MessageIsKeptOnlyByBadResponse) {
  // Any case other than badResponse drops the message given to its constructor, so it compares
  // equal to the plain factory value.
  EXPECT_EQ(BackendError(Case::timedOut, "ignored").message(), "");
  EXPECT_EQ(BackendError(Case::timedOut, "a"), BackendError::timedOut());
  EXPECT_NE(BackendError::badResponse("a"), BackendError::badResponse("b"));
}

TEST(BackendError, FromFault) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Only -32001 to -32006 map to named cases; the neighbours -32000 and -32007 fall through to
  // badResponse, whose text is "code N: " followed by the fault message verbatim, colons and
  // newline included.
  const std::pair<BackendFault, BackendError> cases[] = {
      {{-32001, "gone"}, BackendError::itemNotFound()},
      {{-32002, ""}, BackendError::nameCollision()},
      {{-32003, "x"}, BackendError::notAuthenticated()},
      {{-32004, "x"}, BackendError::permissionDenied()},
      {{-32005, "x"}, BackendError::excludedFromSync()},
      {{-32006, "x"}, BackendError::deletionRejected()},
      {{-32000, "server"},
       BackendError::badResponse("the backend answered with code -32000: server")},
      {{-32007, "x"}, BackendError::badResponse("the backend answered with code -32007: x")},
      {{0, ""}, BackendError::badResponse("the backend answered with code 0: ")},
      {{-32601, "Method not found"},
       BackendError::badResponse("the backend answered with code -32601: Method not found")},
      {{-32700, "Parse error"},
       BackendError::badResponse("the backend answered with code -32700: Parse error")},
      {{kMin, "lo"},
       BackendError::badResponse("the backend answered with code -9223372036854775808: lo")},
      {{kMax, "hi"},
       BackendError::badResponse("the backend answered with code 9223372036854775807: hi")},
      {{1234567, "a: b\n"},
       BackendError::badResponse("the backend answered with code 1234567: a: b\n")},
  };
  for (const auto& [fault, expected] : cases) {
    // Streaming the code names the failing row.
    EXPECT_EQ(vessamoor::backendError(fault), expected) << fault.code;
  }
}

}  // namespace
