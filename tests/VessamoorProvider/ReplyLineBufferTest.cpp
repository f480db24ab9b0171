// How the read loop's buffer grows: what it keeps, the room it leaves, and that a big line is
// reserved for once rather than copied at every doubling.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/ReplyLineBuffer.h"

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
// buffer moved.
int fill(std::string& pending, std::size_t bytes, std::size_t limit) {
  int moves = 0;
  while (pending.size() < bytes) {
    const std::size_t incoming = std::min(kReplyReadBytes, bytes - pending.size());
    const char* before = pending.data();
    makeRoomForReplyLine(pending, incoming, limit);
    EXPECT_GE(pending.capacity() - pending.size(), incoming + kJsonReadPadding);
    if (pending.data() != before) ++moves;
    pending.append(pattern(), pending.size() % 26, incoming);
  }
  return moves;
}

bool holdsThePattern(const std::string& pending) {
  for (std::size_t at = 0; at < pending.size(); at += kReplyReadBytes) {
    const std::size_t length = std::min(kReplyReadBytes, pending.size() - at);
    if (pending.compare(at, length, pattern(), at % 26, length) != 0) return false;
  }
  return true;
}

TEST(ReplyLineBuffer, LeavesRoomForEachReadAndThePaddingAndKeepsWhatItHolds) {
  std::string pending;
  fill(pending, 3 * kMiB + 123, 8 * kMiB);
  EXPECT_TRUE(holdsThePattern(pending));
  EXPECT_EQ(pending.size(), 3 * kMiB + 123);
}

TEST(ReplyLineBuffer, BigLineIsReservedForOnceUpToTheLimit) {
  const std::size_t limit = 16 * kMiB;
  std::string pending;
  fill(pending, kMiB, limit);  // doubling so far
  const int moves = fill(pending, limit, limit);
  EXPECT_EQ(moves, 1);  // the one reservation, then never again up to the limit
  EXPECT_GE(pending.capacity(), limit + kReplyReadBytes + kJsonReadPadding);
  EXPECT_TRUE(holdsThePattern(pending));
  // One read past the limit (the loop ends reading there) still fits.
  const char* before = pending.data();
  makeRoomForReplyLine(pending, kReplyReadBytes, limit);
  EXPECT_EQ(pending.data(), before);
}

TEST(ReplyLineBuffer, LimitWithoutBoundGoesOnDoubling) {
  std::string pending;
  fill(pending, 2 * kMiB, std::numeric_limits<std::size_t>::max());
  EXPECT_LT(pending.capacity(), 8 * kMiB);
  EXPECT_TRUE(holdsThePattern(pending));
}

}  // namespace
}  // namespace vessamoor
