// The time kinds under TZ=America/New_York: timestamps in seconds and milliseconds, formats
// read strictly, month arithmetic clamped to the month's end, shifts across the spring gap,
// local times that occur twice or never refused, fields, weekdays and durations in words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class TimeNodes : public testing::RpaNodeTest {
 protected:
  TimeNodes() : RpaNodeTest("exec-time", "wf-time001") {}
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeNodes, TimestampsBothWays) {
  struct Case {
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {{{"input", "1700000000"}}, "2023-11-14 17:13:20"},
      {{{"input", " 1700000000000 "}}, "2023-11-14 17:13:20"},
      {{{"input", "99999999999"}, {"format", "%Y"}}, "5138"},
      {{{"input", "-1"}, {"format", "%Y-%m-%d %H:%M:%S %z"}}, "1969-12-31 18:59:59 -0500"},
      {{{"input", "abc"}}, "failed: 「abc」不是时间戳"},
      {{{"input", "+"}}, "failed: 「+」不是时间戳"},
      {{{"input", "99999999999999999999"}}, "failed: 「99999999999999999999」不是时间戳"},
      {{{"input", "9000000000000000000"}}, "failed: 时间戳超出范围"},
      {{{"input", "2024-01-01 00:00:00"}, {"direction", "toTimestamp"}}, 1704085200},
      {{{"input", "2024-07-01 00:00:00"}, {"direction", "toTimestamp"}}, 1719806400},
      {{{"input", "1700000000"}, {"direction", "toTimestamp"}},
       "failed: 日期「1700000000」与格式不匹配：input contains invalid characters"},
      {{{"input", "2024-03-10 02:30:00"}, {"direction", "toTimestamp"}},
       "failed: 本地时间不唯一，无法转换"},
      {{{"input", "2024-11-03 01:30:00"}, {"direction", "toTimestamp"}},
       "failed: 本地时间不唯一，无法转换"},
      {{{"input", "2024-11-03 00:59:59"}, {"direction", "toTimestamp"}}, 1730609999},
      {{{"input", "2024-02-30 10:00:00"}, {"direction", "toTimestamp"}},
       "failed: 日期「2024-02-30 10:00:00」与格式不匹配：input is out of range"},
      {{{"input", "2024-02-03 10:00:00 x"}, {"direction", "toTimestamp"}},
       "failed: 日期「2024-02-03 10:00:00 x」与格式不匹配：trailing input"},
      {{{"input", "2024-02-03"}, {"format", "%Y-%m-%d"}, {"direction", "toTimestamp"}},
       "failed: 日期「2024-02-03」与格式不匹配：input is not enough for unique date and time"},
      {{{"input", "1700000000"}, {"format", "%Q"}}, "failed: 时间格式不合法：%Q"},
  };
  for (const auto& c : cases) EXPECT_EQ(out("timestampConvert", c.config), c.expected) << c.config;

  Json now = out("getTime", {{"format", " "}});
  ASSERT_TRUE(now.is_string());
  EXPECT_GT(std::stoll(now.get<std::string>()), 1700000000);
  EXPECT_EQ(out("getTime", {{"format", "%Y"}}).get<std::string>().size(), 4u);
}

TEST_F(TimeNodes, DifferencesAndShifts) {
  auto diff = [&](const char* start, const char* end, const char* unit) {
    return out("timeDiff", {{"startTime", start}, {"endTime", end}, {"unit", unit}});
  };
  EXPECT_EQ(diff("2024-01-31 00:00:00", "2024-02-29 00:00:00", "month"), 0);
  EXPECT_EQ(diff("2024-01-31 00:00:00", "2024-02-29 00:00:00", "day"), 29);
  EXPECT_EQ(diff("2024-02-29 00:00:00", "2024-01-31 00:00:00", "day"), -29);
  EXPECT_EQ(diff("2024-01-15 10:00:00", "2024-02-15 10:00:00", "month"), 1);
  EXPECT_EQ(diff("2024-01-15 10:00:00", "2024-02-15 09:59:00", "month"), 0);
  EXPECT_EQ(diff("2026-02-15 09:59:00", "2024-01-15 10:00:00", "year"), -2);
  EXPECT_EQ(diff("2024-03-10 00:00:00", "2024-03-11 00:00:00", "hour"), 23);  // the gap
  EXPECT_EQ(diff("2024-03-10 00:00:00", "2024-03-10 00:01:00", "week"), 60);
  EXPECT_EQ(out("timeDiff", {{"startTime", " "}}), "failed: 开始时间不能为空");

  auto shift = [&](Json config) { return out("timeShift", std::move(config)); };
  EXPECT_EQ(shift({{"input", "2024-01-31 08:00:00"}, {"months", 1}}), "2024-02-29 08:00:00");
  EXPECT_EQ(shift({{"input", "2024-01-31 08:00:00"}, {"years", 0.5}}), "2025-01-31 08:00:00");
  EXPECT_EQ(shift({{"input", "2024-01-31 08:00:00"}, {"months", -13}}), "2022-12-31 08:00:00");
  EXPECT_EQ(shift({{"input", "2024-01-31 08:00:00"}, {"months", 12001}}),
            "failed: 时间偏移超出范围");
  EXPECT_EQ(shift({{"input", "2024-01-31 08:00:00"}, {"years", 1001}}), "failed: 时间偏移超出范围");
  // One day across the spring change moves the wall clock by 25 hours' worth of local time.
  EXPECT_EQ(shift({{"input", "2024-03-09 12:00:00"}, {"days", 1}}), "2024-03-10 13:00:00");
  EXPECT_EQ(shift({{"input", "2024-02-10 02:30:00"}, {"months", 1}}),
            "failed: 本地时间不唯一，无法转换");
  EXPECT_EQ(shift({{"input", "2024-03-10 01:59:59"}, {"seconds", 1}}), "2024-03-10 03:00:00");
  EXPECT_EQ(shift({{"input", "2024-01-01 00:00:00"}, {"days", 1e17}}), "failed: 时间偏移超出范围");
  EXPECT_EQ(shift({{"input", "2024-01-01 00:00:00"}, {"days", 1e9}}),
            "failed: 偏移后的时间超出范围");
  EXPECT_EQ(shift({{"input", "5 Jan 2024 7:05"}, {"format", "%d %b %Y %H:%M"}, {"hours", -8}}),
            "04 Jan 2024 23:05");
}

TEST_F(TimeNodes, FieldsWeekdaysAndDescriptions) {
  auto part = [&](const char* input, const char* mode) {
    return out("timePart", {{"input", input}, {"mode", mode}});
  };
  EXPECT_EQ(part("2024-03-10 09:08:07", "weekday"), 7);
  EXPECT_EQ(part("2024-03-10 09:08:07", "day"), 10);
  EXPECT_EQ(part("2024-03-10 09:08:07", "hour"), 9);
  EXPECT_EQ(part("2024-03-10 09:08:07", "minute"), 8);
  EXPECT_EQ(part("2024-03-10 09:08:07", "second"), 7);
  EXPECT_EQ(part("2024-03-10 09:08:07", "month"), 3);
  EXPECT_EQ(part("2024-03-10 09:08:07", ""), 2024);
  EXPECT_EQ(part("2021-01-03 00:00:00", "week"), 53);  // ISO: the last week of 2020
  EXPECT_EQ(out("timeWeekday", {{"input", "2024-03-10 09:08:07"}}), "周日");
  EXPECT_EQ(out("timeWeekday", {{"input", "2024-03-11 09:08:07"}}), "周一");
  // Digits are a timestamp whatever the format: 20,240,105 seconds after 1970.
  EXPECT_EQ(out("timeFormat", {{"input", "20240105"}, {"format", "%Y%m%d"}}), "19700823");
  EXPECT_EQ(out("timeFormat", {{"input", "2024-01-05 10:00:00"}, {"targetFormat", "%d/%m/%Y"}}),
            "05/01/2024");

  struct Case {
    Json input;
    const char* unit;
    const char* text;
  };
  const Case cases[] = {
      {59, "", "59 秒"},       {60, "", "1 分 0 秒"},         {3661, "", "1 时 1 分"},
      {90061, "", "1 天 1 时"}, {-5.9, "", "负5 秒"},         {-0.4, "", "0 秒"},
      {1500, "millisecond", "1 秒"}, {"1e30", "", "failed: 耗时超出范围"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("timeDescribe", {{"input", c.input}, {"unit", c.unit}}), c.text) << c.input;
}

}  // namespace
}  // namespace halcyra::rpa
