// Which thread works out the state, what runs meanwhile, and what comes back or is thrown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/internal/EncodeAside.h"
#include "tests/support/ThreadCreationFailure.h"

namespace vessamoor {
namespace {

using namespace std::chrono_literals;

// The first member gets a fixed value that no test checks; only the text is compared.
EncodedEnumerationState stateWithText(std::string text) {
  return EncodedEnumerationState{{1, 2, 3}, std::move(text)};
}

// std::get throws bad_variant_access if the text holds another alternative, so a state that
// carries anything else fails the test.
std::string textOf(const EncodedEnumerationState& state) {
  return std::get<std::string>(state.text);
}

TEST(EncodeAside, BelowTheThresholdBothRunOnTheCallingThreadMeanwhileFirst) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> steps;
  std::thread::id encodedOn;
  // One item below the threshold: the recorded steps show that meanwhile runs first, and both run
  // on the caller.
  const auto state = encodeAside(
      kItemsEncodedAside - 1,
      [&] {
        encodedOn = std::this_thread::get_id();
        steps.push_back("encode");
        return stateWithText("small");
      },
      [&] { steps.push_back("meanwhile"); });
  EXPECT_EQ(textOf(state), "small");
  EXPECT_EQ(encodedOn, caller);
  EXPECT_EQ(steps, (std::vector<std::string>{"meanwhile", "encode"}));
}

// `meanwhile` waits for the encoding to have begun: it sees that only when both run at once.
TEST(EncodeAside, FromTheThresholdTheStateIsWorkedOutOnAThreadOfItsOwnMeanwhile) {
  // The encoding fulfils this promise. If the two ran one after the other on one thread, meanwhile
  // would wait the full 10s, then see a timeout, and ranAtOnce would stay false.
  std::promise<void> encoding;
  auto begun = encoding.get_future();
  std::thread::id encodedOn;
  bool ranAtOnce = false;
  const auto state = encodeAside(
      kItemsEncodedAside,
      [&] {
        encodedOn = std::this_thread::get_id();
        encoding.set_value();
        return stateWithText("big");
      },
      [&] { ranAtOnce = begun.wait_for(10s) == std::future_status::ready; });
  EXPECT_TRUE(ranAtOnce);
  EXPECT_NE(encodedOn, std::this_thread::get_id());
  EXPECT_EQ(textOf(state), "big");
}

TEST(EncodeAside, WhatTheEncodingThrowsOnItsThreadIsThrownToTheCaller) {
  bool meanwhileRan = false;
  // The bad_alloc is raised on the encoding's own thread, yet it reaches the caller, and only
  // after meanwhile has run.
  EXPECT_THROW((void)encodeAside(
                   kItemsEncodedAside, []() -> EncodedEnumerationState { throw std::bad_alloc(); },
                   [&] { meanwhileRan = true; }),
               std::bad_alloc);
  EXPECT_TRUE(meanwhileRan);
}

// The encoding goes on until `meanwhile` has thrown; it must have ended before the caller sees
// the exception, since it uses what the caller holds.
TEST(EncodeAside, WhatMeanwhileThrowsIsThrownOnceTheEncodingHasEnded) {
  std::promise<void> meanwhileBegun;
  auto begun = meanwhileBegun.get_future();
  // Atomic because the encoding thread writes it and the test thread reads it.
  std::atomic<bool> encodingEnded = false;
  EXPECT_THROW((void)encodeAside(
                   kItemsEncodedAside,
                   [&] {
                     // Holds the encoding until meanwhile has begun, so it is still running when
                     // meanwhile throws; encodingEnded being true at the catch shows encodeAside
                     // waited for it.
                     begun.wait_for(10s);
                     encodingEnded = true;
                     return stateWithText("big");
                   },
                   [&] {
                     meanwhileBegun.set_value();
                     throw std::runtime_error("meanwhile failed");
                   }),
               std::runtime_error);
  EXPECT_TRUE(encodingEnded.load());
}

TEST(EncodeAside, WithoutAThreadTheCallingThreadDoesBoth) {
  const auto caller = std::this_thread::get_id();
  std::thread::id encodedOn;
  bool meanwhileRan = false;
  // Declared outside the block, so the result outlives noThreads and is checked after thread
  // creation works again.
  EncodedEnumerationState state;
  {
    // While this lives, starting a thread fails, so even at the threshold both callbacks must run
    // on the caller.
    testsupport::ScopedThreadCreationFailure noThreads;
    state = encodeAside(
        kItemsEncodedAside,
        [&] {
          encodedOn = std::this_thread::get_id();
          return stateWithText("no thread");
        },
        [&] { meanwhileRan = true; });
  }
  EXPECT_EQ(textOf(state), "no thread");
  EXPECT_EQ(encodedOn, caller);
  EXPECT_TRUE(meanwhileRan);
}

}  // namespace
}  // namespace vessamoor
