/*
 * Checks the shared modified-at date formatter. Text is read as a date only in the internet
 * date-time form with a fractional second and a zone, with upper-case T and Z and an offset
 * written with a colon. Offsets are folded into UTC and fractions past microseconds are cut off,
 * not rounded. Every other text gives no date. One parser instance is handed out to all threads,
 * and it parses correctly while they use it at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using namespace std::chrono;
using platform::Date;

// 2026-12-16T10:00:00Z
constexpr Date kBase = Date(sys_days(year{2026} / December / 16)) + hours(10);

TEST(ModifiedAtDateFormatter, ReadsTheInternetProfileWithAFraction) {
  // Each expected value is counted from kBase. For example, 12:00:00.123+02:00 less two hours is
  // 10:00:00.123Z, which is kBase plus 123 ms. The seven-digit fraction .1234569 keeps only 123456
  // µs. The 1969 case lies one millisecond before the epoch, so the date is negative.
  const std::pair<const char*, Date> cases[] = {
      {"2026-12-16T10:00:00.000Z", kBase},
      {"2026-12-16T10:00:00.123Z", kBase + milliseconds(123)},
      {"2026-12-16T12:00:00.123+02:00", kBase + milliseconds(123)},
      {"2026-12-16T07:30:00.500-02:30", kBase + milliseconds(500)},
      {"2026-12-16T10:00:00.1Z", kBase + milliseconds(100)},
      {"2026-12-16T10:00:00.123456Z", kBase + microseconds(123456)},
      {"2026-12-16T10:00:00.1234569Z", kBase + microseconds(123456)},
      {"2024-02-29T23:59:59.999Z", Date(sys_days(year{2024} / February / 29)) + hours(23) +
                                       minutes(59) + seconds(59) + milliseconds(999)},
      {"1969-12-31T23:59:59.999Z", Date(milliseconds(-1))},
      {"9999-12-31T23:59:59.000Z",
       Date(sys_days(year{9999} / December / 31)) + hours(23) + minutes(59) + seconds(59)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(vessamoor::modifiedAtDateFormatter().date(text), expected) << text;
  }
}

TEST(ModifiedAtDateFormatter, GivesNoDateForOtherTexts) {
  // Each text breaks exactly one rule of the accepted form, either by syntax or by an out-of-range
  // field such as hour 24, second 60 or an offset of 24 hours.
  for (const char* text : {
           "2026-12-16T10:00:00Z",          // no fraction
           "2026-12-16T10:00:00.123",       // no zone
           "2026-12-16",                    // date alone
           "",                              //
           "yesterday",                     //
           "2026-12-16t10:00:00.123Z",      // lower-case t
           "2026-12-16T10:00:00.123z",      // lower-case z
           "2026-12-16 10:00:00.123Z",      // blank for T
           "2026-12-16T10:00:00.Z",         // empty fraction
           "2026-12-16T10:00:00.123+0200",  // offset without colon
           "2026-12-16T10:00:00.123Z ",     // trailing blank
           "2026-02-30T10:00:00.123Z",      // no such day
           "2025-02-29T10:00:00.123Z",      // not a leap year
           "2026-13-01T10:00:00.123Z",      //
           "2026-12-16T24:00:00.123Z",      //
           "2026-12-16T10:60:00.123Z",      //
           "2026-12-16T10:00:60.123Z",      //
           "2026-12-16T10:00:00.123+24:00",
           "+2026-12-16T10:00:00.123Z",
       }) {
    EXPECT_EQ(vessamoor::modifiedAtDateFormatter().date(text), std::nullopt) << text;
  }
}

TEST(ModifiedAtDateFormatter, IsOneParserSharedByConcurrentThreads) {
  // Each of the eight slots is written only by its own thread, so the threads share the vector
  // without a lock. The comparison at the end runs after every thread has joined.
  std::vector<const vessamoor::InternetDateFormatter*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      seen[t] = &vessamoor::modifiedAtDateFormatter();
      for (int i = 0; i < 1000; ++i) {
        // A failing ASSERT here leaves only this thread's lambda, not the test.
        ASSERT_EQ(seen[t]->date("2026-12-16T10:00:00.000Z"), kBase);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* formatter : seen) EXPECT_EQ(formatter, seen.front());
}

}  // namespace
