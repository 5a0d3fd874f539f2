#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::util {
namespace {

// ---- time stamps ----------------------------------------------------------------------

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(TimeStamps, Rfc3339WithZeroOffsetUsesTheFewestFractionDigits) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'709'622'489 * kSecond, "2024-03-05T07:08:09+00:00"},
      {1'709'622'489 * kSecond + 120'000'000, "2024-03-05T07:08:09.120+00:00"},
      {1'709'622'489 * kSecond + 1'000, "2024-03-05T07:08:09.000001+00:00"},
      {1'709'622'489 * kSecond + 123'456'789, "2024-03-05T07:08:09.123456789+00:00"},
      {1'709'251'199 * kSecond + 500'000'000, "2024-02-29T23:59:59.500+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-86'400 * kSecond, "1969-12-31T00:00:00+00:00"},
  };
  for (const auto& [nanoseconds, text] : cases)
    EXPECT_EQ(format_rfc3339_utc_offset(nanoseconds), text) << nanoseconds;
}

TEST(TimeStamps, Rfc3339MillisecondsWithZTruncates) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'709'622'489 * kSecond + 999'999'999, "2024-03-05T07:08:09.999Z"},
      {1'709'622'489 * kSecond + 7'000'000, "2024-03-05T07:08:09.007Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [nanoseconds, text] : cases)
    EXPECT_EQ(format_rfc3339_millis_z(nanoseconds), text) << nanoseconds;
}

TEST(TimeStamps, TimePointsFormatLikeTheirEpochNanoseconds) {
  auto time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'709'622'489 * kSecond + 250'000'000)));
  EXPECT_EQ(format_rfc3339_utc_offset(time), "2024-03-05T07:08:09.250+00:00");
  EXPECT_EQ(format_rfc3339_millis_z(time), "2024-03-05T07:08:09.250Z");
}

TEST(TimeStamps, LocalOffsetsShiftTheWallClock) {
  const std::int64_t t = 1'709'622'489 * kSecond + 250'000'000;  // 2024-03-05T07:08:09.25Z
  const std::pair<std::int32_t, const char*> cases[] = {
      {8 * 3600, "2024-03-05T15:08:09.250+08:00"},
      {-(5 * 3600 + 30 * 60), "2024-03-05T01:38:09.250-05:30"},
      {-8 * 3600, "2024-03-04T23:08:09.250-08:00"},
      {0, "2024-03-05T07:08:09.250+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(format_rfc3339_with_offset(t, offset), text);
}

}  // namespace
}  // namespace halcyra::util
