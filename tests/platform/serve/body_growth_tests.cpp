// How a buffer grows toward a budget as its bytes arrive (util::reserve_within, the loop's
// and every peer reader's buffers): what it reserves ahead of the bytes, its copies and where
// it stops, over a buffer that keeps the count and holds no bytes.
#include "util/bounded_growth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace halcyra::util {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The sizes a buffer goes through, and the bytes its growths copied.
struct CountingBuffer {
  std::size_t held = 0;
  std::size_t room = 0;
  std::size_t copied = 0;
  std::size_t growths = 0;
  std::size_t size() const { return held; }
  std::size_t capacity() const { return room; }
  void reserve(std::size_t more_room) {
    if (more_room <= room) return;
    copied += held;
    ++growths;
    room = more_room;
  }
};

TEST(BodyGrowth, ReservesAheadOfTheBytesNoMoreThanArrivedAndStopsAtTheBudget) {
  struct Case {
    const char* what;
    std::size_t budget;  // the declared length, or a reader's bound
    std::size_t arrives;
    std::size_t read;  // bytes per read
    std::size_t largest_room;
  } cases[] = {
      {"a body declared 512 MiB that sends 140 MiB", 512 * kMiB, 140 * kMiB, 64 * 1024,
       256 * kMiB},
      {"a body that arrives whole", 143 * kMiB + 12345, 143 * kMiB + 12345, 64 * 1024,
       143 * kMiB + 12345},
      {"a small body", 300, 300, 7, 300},
      {"a reply far under its bound", 256 * kMiB, 3 * kMiB, 16 * 1024, 4 * kMiB},
      {"reads larger than the budget's halves", 1000, 1000, 999, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingBuffer buffer;
    std::size_t room_when_whole = 0;
    while (buffer.held < c.arrives) {
      const std::size_t n = std::min(c.read, c.arrives - buffer.held);
      ASSERT_TRUE(fits_within(buffer.held, n, c.budget));
      const std::size_t before = buffer.room;
      reserve_within(buffer, n, c.budget);
      // The whole budget is taken only once half of it came.
      if (buffer.room == c.budget && before < c.budget) room_when_whole = buffer.held + n;
      buffer.held += n;
      ASSERT_GE(buffer.room, buffer.held);
      ASSERT_LE(buffer.room, c.budget);
      // Ahead of the bytes: less than what came (or one read, at the first).
      ASSERT_LE(buffer.room - buffer.held, std::max(buffer.held, c.read));
    }
    EXPECT_EQ(buffer.room, c.largest_room);
    if (room_when_whole != 0) {
      EXPECT_GT(room_when_whole, c.budget / 2);
    }
    // Doubling: a few dozen growths, whose copies together are less than the last room.
    EXPECT_LE(buffer.growths, 40u);
    EXPECT_LT(buffer.copied, buffer.room);
  }
}

// A reader that found more than its budget (it refuses, but a caller that grows first) gets
// what it needs and no more.
TEST(BodyGrowth, ANeedPastTheBudgetIsMetAsItIs) {
  CountingBuffer buffer;
  reserve_within(buffer, 5000, 4096);
  EXPECT_EQ(buffer.room, 5000u);
}

}  // namespace
}  // namespace halcyra::util
