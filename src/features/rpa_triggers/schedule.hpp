// The five-field schedules of cron triggers, the workflow id rule every arming applies, and
// the local-time texts the trigger list shows.
//
// A schedule is minute, hour, day of month, month and weekday (0 Sunday to 6 Saturday), each
// "*", "*/n" (values divisible by n, counted from 0) or a comma list of numbers; no ranges, no
// names. Day of month and weekday are combined with AND. Times are local through the C
// library, so TZ holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::rpa_triggers {

struct CronField {
  enum class Kind { any, list, step };
  Kind kind = Kind::any;
  std::vector<std::uint32_t> values;  // list: in order of first occurrence, no repeats
  std::uint32_t step = 1;             // step: at least 1

  bool matches(std::uint32_t value) const;
};

struct CronSchedule {
  CronField minute, hour, day, month, weekday;

  // The local wall-clock fields of the moment.
  bool matches(const std::tm& local) const;
};

// Throws util::Error with the field's name and what is wrong ("分钟步长超出范围", ...).
CronField parse_cron_field(std::string_view text, std::uint32_t low, std::uint32_t high,
                           std::string_view name);
// "Cron 必须为 5 段：…" unless five fields separated by white space.
CronSchedule parse_cron(std::string_view expression);

// The first matching minute after the one of now (now's own minute never), "%Y-%m-%d %H:%M",
// looked for in the next 8 days; "未来 8 天内没有匹配的触发时间" past them.
std::string cron_next_fire(std::string_view expression, std::time_t now);

// The key of the local minute a cron task fired in ("2024-3-5-9-7").
std::string minute_key(const std::tm& local);

// "流程编号不合法" when longer than 80 bytes or holding white space (the empty id passes).
void check_workflow_id(std::string_view workflow_id);

std::tm local_time(std::time_t moment);
// The local time of now plus seconds, "%Y-%m-%d %H:%M:%S"; a sum past what the calendar
// holds is clamped to its last second.
std::string local_time_after(std::time_t now, std::uint64_t seconds);

}  // namespace halcyra::rpa_triggers
