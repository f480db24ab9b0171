// How the read loop's buffer grows: what it keeps, that a big line is reserved for once rather
// than copied at every doubling, and that every line leaves in memory of its own size.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/internal/ReplyLineBuffer.h"

namespace vessamoor {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// "abc...zabc...", long enough for a read starting at any letter.
const std::string& pattern() {
  static const std::string text = [] {
    std::string letters;
    for (std::size_t i = 0; i < kReplyReadBytes + 26; ++i) {
      letters.push_back(static_cast<char>('a' + (i % 26)));
    }
    return letters;
  }();
  return text;
}

// Fills `pending` one read at a time up to `bytes`, the way the read loop does; how often the
// bytes moved.
int fill(ReplyLineBuffer& pending, std::size_t bytes) {
  int moves = 0;
  while (pending.bytes().size() < bytes) {
    const std::size_t held = pending.bytes().size();
    const std::size_t incoming = std::min(kReplyReadBytes, bytes - held);
    const char* before = pending.bytes().data();
    pending.append(std::string_view(pattern()).substr(held % 26, incoming));
    if (pending.bytes().data() != before) ++moves;
  }
  return moves;
}

bool holdsThePattern(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kReplyReadBytes) {
    const std::size_t length = std::min(kReplyReadBytes, bytes.size() - at);
    if (bytes.substr(at, length) != std::string_view(pattern()).substr(at % 26, length)) {
      return false;
    }
  }
  return true;
}

// What a line holds beyond its bytes and the reader's padding: no more than a page's rounding.
std::size_t spareBeyondPadding(const ReplyLine& line) {
  return line.heldBytes() - line.size() - kJsonReadPadding;
}
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

TEST(ReplyLineBuffer, KeepsWhatItHolds) {
  ReplyLineBuffer pending(8 * kMiB);
  fill(pending, 3 * kMiB + 123);
  EXPECT_TRUE(holdsThePattern(pending.bytes()));
  EXPECT_EQ(pending.bytes().size(), 3 * kMiB + 123);
}

TEST(ReplyLineBuffer, BigLineIsReservedForOnceUpToTheLimit) {
  const std::size_t limit = 16 * kMiB;
  ReplyLineBuffer pending(limit);
  fill(pending, kMiB);  // doubling so far
  EXPECT_FALSE(pending.reserved());
  const int moves = fill(pending, limit);
  EXPECT_EQ(moves, 1);  // the one reservation, then never again up to the limit
  EXPECT_TRUE(pending.reserved());
  EXPECT_TRUE(holdsThePattern(pending.bytes()));
  // One read past the limit (the loop ends reading there) still fits.
  const char* before = pending.bytes().data();
  pending.append(std::string_view(pattern()).substr(0, kReplyReadBytes));
  EXPECT_EQ(pending.bytes().data(), before);
}

TEST(ReplyLineBuffer, LimitWithoutBoundGoesOnDoubling) {
  ReplyLineBuffer pending(std::numeric_limits<std::size_t>::max());
  fill(pending, 2 * kMiB);
  EXPECT_FALSE(pending.reserved());
  EXPECT_TRUE(holdsThePattern(pending.bytes()));
}

// Whatever room a line gathered in, the line takes only memory of its own size with it, and the
// bytes after it stay, at the front.
TEST(ReplyLineBuffer, LinesLeaveInMemoryOfTheirOwnSize) {
  struct Case {
    const char* name;
    std::size_t length;
    bool reserved;  // gathered in the room reserved for a big line
  };
  const Case cases[] = {
      {"a line of a few reads, in the string", 200'000, false},
      {"a big line, in the reservation", 5 * kMiB + 77, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyLineBuffer pending(64 * kMiB);
    fill(pending, c.length);
    pending.append("\nrest");
    ASSERT_EQ(pending.reserved(), c.reserved);
    const ReplyLine line = pending.takeLine(c.length);
    EXPECT_EQ(line.size(), c.length);
    EXPECT_TRUE(holdsThePattern(line.text()));
    EXPECT_LT(spareBeyondPadding(line), kPage);
    EXPECT_EQ(pending.bytes(), "rest");
    EXPECT_FALSE(pending.reserved());

    const ReplyLine copied = pending.copyLine(1, 2);
    EXPECT_EQ(copied.text(), "es");
    EXPECT_LT(spareBeyondPadding(copied), kPage);
    EXPECT_EQ(pending.bytes(), "rest");
  }
}

}  // namespace
}  // namespace vessamoor
