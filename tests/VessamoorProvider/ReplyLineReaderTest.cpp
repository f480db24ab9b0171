// The transport's read loop on a real Unix socket: lines cut at line feeds however the bytes
// arrive, the line limit, and every line in memory of its own size with the reader's padding.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/internal/ReplyLineReader.h"
#include "platform/fd/UniqueFd.h"

namespace vessamoor {
namespace {

constexpr std::size_t kNoLimit = std::size_t{400} << 20;

struct Outcome {
  std::vector<std::string> lines;
  ReplyStreamEnd end = ReplyStreamEnd::closed;
  bool padded = true;  // every line had the reader's padding after it
  // The most that any line held beyond its bytes and the padding.
  std::size_t mostSpareBeyondPadding = 0;
};

// The lines as their lengths and first bytes, so that a failure prints little.
std::vector<std::string> summary(const std::vector<std::string>& lines) {
  std::vector<std::string> shown;
  for (const std::string& line : lines) {
    shown.push_back(std::to_string(line.size()) + ":" + line.substr(0, 8));
  }
  return shown;
}

// Sends each piece with a write of its own, closing the sending end after the last one when
// `close` says so (else it stays open until reading has ended), and reads on this thread.
Outcome readPieces(const std::vector<std::string>& pieces, std::size_t limit, bool close) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  platform::UniqueFd reading(ends[0]);
  platform::UniqueFd sending(ends[1]);
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      std::string_view rest = piece;
      while (!rest.empty()) {
        const ssize_t n = ::send(sending.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader stopped and shut its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (close) ::shutdown(sending.get(), SHUT_WR);
  });
  Outcome outcome;
  outcome.end = readReplyLines(reading.get(), limit, [&](ReplyLine line) {
    const std::size_t spare = line.heldBytes() - line.size();
    if (spare < kJsonReadPadding) outcome.padded = false;
    outcome.mostSpareBeyondPadding =
        std::max(outcome.mostSpareBeyondPadding, spare - std::min(spare, kJsonReadPadding));
    outcome.lines.emplace_back(line.text());
  });
  // A writer still sending into a reader that stopped fails and ends.
  ::shutdown(reading.get(), SHUT_RDWR);
  writer.join();
  return outcome;
}

TEST(ReplyLineReader, CutsLinesAtLineFeedsHoweverTheBytesArrive) {
  const std::string big(3 << 20, 'x');  // gathered in room reserved up to the line limit
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"two lines in one write", {"a\nbc\n"}, {"a", "bc"}},
      {"a line across writes", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"a line feed alone in a write", {"ab", "\n", "\n"}, {"ab", ""}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"bytes after the last line feed are dropped", {"a\nrest"}, {"a"}},
      {"nothing at all", {}, {}},
      {"a long line then a short one in the same write", {big + "\nshort\n"}, {big, "short"}},
      {"a short line then a long one across writes",
       {"short\n" + big.substr(0, 100000), big.substr(100000) + "\n"},
       {"short", big}},
      {"two long lines back to back", {big + "\n" + big + "\n"}, {big, big}},
      {"a line of a few reads, short of a big one",
       {big.substr(0, 200000) + "\nshort\n"},
       {big.substr(0, 200000), "short"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = readPieces(c.pieces, kNoLimit, true);
    EXPECT_EQ(outcome.end, ReplyStreamEnd::closed) << c.name;
    EXPECT_TRUE(outcome.lines == c.lines)
        << c.name << ": " << testing::PrintToString(summary(outcome.lines));
    EXPECT_TRUE(outcome.padded) << c.name;
    // Whatever room a line gathered in, it waits and is read in memory of its own size; what
    // more it holds is the rounding of its block, less than a page.
    EXPECT_LT(outcome.mostSpareBeyondPadding, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
        << c.name;
  }
}

TEST(ReplyLineReader, LineBeyondTheLimitEndsReadingAtOnce) {
  const std::size_t kBigLimit = 2 << 20;
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    ReplyStreamEnd end;
  };
  const Case cases[] = {
      {"a line of exactly the limit", 5, {"12345\n"}, {"12345"}, ReplyStreamEnd::closed},
      {"one byte over, ended", 5, {"123456\n"}, {}, ReplyStreamEnd::lineTooLong},
      {"lines before it are handed on", 3, {"ab\n", "abcd\n"}, {"ab"}, ReplyStreamEnd::lineTooLong},
      // The sending end stays open: reading must not wait for more.
      {"one byte over, never ended", 5, {"123456"}, {}, ReplyStreamEnd::lineTooLong},
      {"a big line of exactly the limit",
       kBigLimit,
       {std::string(kBigLimit, 'y') + "\n"},
       {std::string(kBigLimit, 'y')},
       ReplyStreamEnd::closed},
      {"a big line over the limit, never ended",
       kBigLimit,
       {std::string(kBigLimit + 1, 'y')},
       {},
       ReplyStreamEnd::lineTooLong},
  };
  for (const Case& c : cases) {
    const Outcome outcome = readPieces(c.pieces, c.limit, c.end == ReplyStreamEnd::closed);
    EXPECT_EQ(outcome.end, c.end) << c.name;
    EXPECT_TRUE(outcome.lines == c.lines)
        << c.name << ": " << testing::PrintToString(summary(outcome.lines));
  }
}

}  // namespace
}  // namespace vessamoor
