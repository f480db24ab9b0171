// Room reserved once in a mapping of its own: bytes kept in place, room given back, refusal.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "platform/memory/ReservedBytes.h"

namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether the page at `address` is mapped.
bool mapped(const char* address) {
  unsigned char resident = 0;
  return ::mincore(const_cast<char*>(address), kPage, &resident) == 0 || errno != ENOMEM;
}

TEST(ReservedBytes, GivesBackTheRoomBeyondItsBytesWithoutMovingThem) {
  platform::ReservedBytes bytes(64 * kPage + 1);
  EXPECT_EQ(bytes.capacity(), 65 * kPage);  // whole pages
  const std::string text(3 * kPage + 5, 'x');
  bytes.append(text);
  bytes.append("tail");
  bytes.truncate(text.size());
  const char* at = bytes.data();
  const char* end = at + bytes.capacity();

  bytes.giveBackAllBut(64);
  EXPECT_EQ(bytes.data(), at);
  EXPECT_EQ(bytes.capacity(), 4 * kPage);  // the bytes and 64 spare, in whole pages
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), text);
  EXPECT_TRUE(mapped(at + 3 * kPage));
  EXPECT_FALSE(mapped(at + 4 * kPage));
  EXPECT_FALSE(mapped(end - kPage));

  bytes.giveBackAllBut(64);  // nothing more to give
  EXPECT_EQ(bytes.capacity(), 4 * kPage);
}

TEST(ReservedBytes, MovingHandsOverTheMapping) {
  platform::ReservedBytes first(kPage);
  first.append("abc");
  const char* at = first.data();
  platform::ReservedBytes second(std::move(first));
  EXPECT_EQ(first.capacity(), 0u);  // NOLINT: moved from, holds nothing
  EXPECT_EQ(second.data(), at);
  EXPECT_EQ(std::string(second.data(), second.size()), "abc");
  platform::ReservedBytes third(kPage);
  const char* dropped = third.data();
  third = std::move(second);
  EXPECT_EQ(third.data(), at);
  EXPECT_FALSE(mapped(dropped));  // the mapping it held before is gone
}

TEST(ReservedBytes, RoomTheSystemRefusesThrows) {
  EXPECT_THROW(platform::ReservedBytes(std::numeric_limits<std::size_t>::max() / 2),
               std::bad_alloc);
  EXPECT_THROW(platform::ReservedBytes(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
}

}  // namespace
