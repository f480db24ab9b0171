#include <gtest/gtest.h>

#include "platform/time/InternetDateTime.h"

namespace {

TEST(InternetDateTime, UtcWithMilliseconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration sinceEpoch;
    const char* text;
  };
  const Case cases[] = {
      {seconds(1797415200) + milliseconds(123), "2026-12-16T10:00:00.123Z"},
      {seconds(0), "1970-01-01T00:00:00.000Z"},
      {milliseconds(-500), "1969-12-31T23:59:59.500Z"},  // floor, not truncation
      {seconds(951782400) + microseconds(999999), "2000-02-29T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::formatInternetDateTime(system_clock::time_point(c.sinceEpoch)), c.text);
  }
}

}  // namespace
