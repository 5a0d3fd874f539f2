// Cron grammar, matching and next firing minute under a fixed zone; the workflow id rule and
// hotkey normalisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "features/rpa_triggers/hotkeys.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "util/error.hpp"

namespace halcyra::rpa_triggers {
namespace {

template <class F>
std::string failure_of(F&& work) {
  try {
    work();
    return "(no failure)";
  } catch (const util::Error& e) {
    return e.what();
  }
}

// TZ set for the test, restored afterwards.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (old_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

// A local wall-clock moment.
std::time_t local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(CronGrammar, RefusedExpressionsNameTheirFieldAndFault) {
  const std::string five = "Cron 必须为 5 段：分 时 日 月 周，例如 */5 * * * *";
  const std::string list = "必须为数字、*、*/n 或逗号列表";
  struct Case {
    const char* expression;
    std::string failure;
  } cases[] = {
      {"*/5 * * * *", "(no failure)"},
      {"*/60 * * * *", "(no failure)"},
      {" \t0\t 9  * * 1 ", "(no failure)"},
      {"+5,5,10 * * * *", "(no failure)"},
      {"*/61 * * * *", "分钟步长超出范围"},
      {"*/0 * * * *", "分钟步长超出范围"},
      {"*/x * * * *", "分钟步长不合法"},
      {"*/ * * * *", "分钟步长不合法"},
      {"* */25 * * *", "小时步长超出范围"},
      {"0 9 * * 7", "星期必须在 0 到 6 之间"},
      {"0 9 0 * *", "日期必须在 1 到 31 之间"},
      {"0 9 * 13 *", "月份必须在 1 到 12 之间"},
      {"0 9 * * MON", "星期" + list},
      {"1-5 * * * *", "分钟" + list},
      {"1,,2 * * * *", "分钟" + list},
      {"1, * * * *", "分钟" + list},
      {"*/5,10 * * * *", "分钟步长不合法"},
      {"*5 * * * *", "分钟" + list},
      {"99999999999 * * * *", "分钟" + list},
      {"1, 2 * * * *", five},
      {"* * * *", five},
      {"* * * * * *", five},
      {"", five},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { parse_cron(c.expression); }), c.failure) << c.expression;
}

TEST(CronGrammar, FieldsMatchTheirValues) {
  EXPECT_EQ(parse_cron_field("5,5,10", 0, 59, "分钟").values, (std::vector<std::uint32_t>{5, 10}));
  // Steps count from 0, not from the field's minimum.
  CronField days = parse_cron_field("*/5", 1, 31, "日期");
  std::vector<std::uint32_t> matched;
  for (std::uint32_t d = 1; d <= 31; ++d)
    if (days.matches(d)) matched.push_back(d);
  EXPECT_EQ(matched, (std::vector<std::uint32_t>{5, 10, 15, 20, 25, 30}));
  CronField minutes = parse_cron_field("*/60", 0, 59, "分钟");
  EXPECT_TRUE(minutes.matches(0));
  EXPECT_FALSE(minutes.matches(30));
}

TEST(CronSchedule, DayAndWeekdayAreCombinedWithAnd) {
  FixedZone zone("UTC");
  CronSchedule friday13 = parse_cron("0 9 13 * 5");
  EXPECT_TRUE(friday13.matches(local_time(local(2026, 2, 13, 9, 0))));   // a Friday
  EXPECT_TRUE(friday13.matches(local_time(local(2026, 3, 13, 9, 0))));   // a Friday too
  EXPECT_FALSE(friday13.matches(local_time(local(2026, 3, 13, 9, 1))));
  EXPECT_FALSE(friday13.matches(local_time(local(2026, 4, 13, 9, 0))));  // a Monday
  EXPECT_FALSE(friday13.matches(local_time(local(2026, 2, 20, 9, 0))));  // Friday the 20th
}

TEST(CronSchedule, NextFireIsTheFirstMatchingMinuteAfterNowInLocalTime) {
  FixedZone zone("Asia/Shanghai");
  const std::time_t now = local(2026, 12, 19, 10, 0, 30);
  EXPECT_EQ(cron_next_fire("0 10 * * *", now), "2026-12-20 10:00");
  EXPECT_EQ(cron_next_fire("* * * * *", now), "2026-12-19 10:01");
  EXPECT_EQ(cron_next_fire("*/15 * * * 1", now), "2026-12-21 00:00");
  EXPECT_EQ(failure_of([&] { cron_next_fire("0 0 29 2 *", now); }), "未来 8 天内没有匹配的触发时间");
  EXPECT_EQ(failure_of([&] { cron_next_fire("0 0 * * 9", now); }), "星期必须在 0 到 6 之间");
  // The same moment elsewhere: the zone decides.
  FixedZone utc("UTC");
  EXPECT_EQ(cron_next_fire("0 10 * * *", now), "2026-12-19 10:00");
}

TEST(CronSchedule, MinuteKeysHaveNoLeadingZeros) {
  FixedZone zone("UTC");
  EXPECT_EQ(minute_key(local_time(local(2024, 3, 5, 9, 7))), "2024-3-5-9-7");
}

TEST(LocalTimeAfter, ExtremeSecondsAreClampedToTheLastDay) {
  FixedZone zone("UTC");
  const std::time_t now = local(2026, 12, 19, 10, 0, 30);
  EXPECT_EQ(local_time_after(now, 90), "2026-12-19 10:02:00");
  EXPECT_EQ(local_time_after(now, UINT64_MAX), "9999-12-30 23:59:59");
}

TEST(WorkflowIdRule, LengthAndWhiteSpace) {
  EXPECT_EQ(failure_of([] { check_workflow_id(std::string(80, 'a')); }), "(no failure)");
  EXPECT_EQ(failure_of([] { check_workflow_id(""); }), "(no failure)");
  for (std::string bad : {std::string(81, 'a'), std::string("wf 1"), std::string("wf\t1"),
                          std::string("wf\u30001"), std::string("wf\u00a01")})
    EXPECT_EQ(failure_of([&] { check_workflow_id(bad); }), "流程编号不合法") << bad;
}

TEST(HotkeyText, NormalisesPiecesAndRefusesBadCounts) {
  struct Case {
    const char* keys;
    std::string result;
  } cases[] = {
      {"ctrl+shift+r", "Ctrl+Shift+R"},
      {"  Ctrl + Shift + R  ", "Ctrl+Shift+R"},
      {"CTRL,SHIFT,R", "Ctrl+Shift+R"},
      {"control shift r", "Ctrl+Shift+R"},
      {"cmd+k", "Super+K"},
      {"win+k", "Super+K"},
      {"command+k", "Super+K"},
      {"option+f4", "Alt+F4"},
      {"ctrl+pageup", "Ctrl+Pageup"},
      {"ctrl+1", "Ctrl+1"},
      {"", "热键不能为空"},
      {"   ", "热键不能为空"},
      {"+", "热键格式示例：Ctrl+Shift+R"},
      {"++", "热键格式示例：Ctrl+Shift+R"},
      {"ctrl+alt+shift+win+a", "热键格式示例：Ctrl+Shift+R"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = normalize_hotkey(c.keys);
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.keys;
  }
}

}  // namespace
}  // namespace halcyra::rpa_triggers
