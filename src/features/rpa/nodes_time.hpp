// The clock and calendar kinds of the variable family: reading the clock, timestamps both
// ways, differences, shifts by calendar months and by seconds, formats, fields, weekdays and
// durations in words. All calendar work is in the machine's zone (TZ when set, else
// /etc/localtime) through the C library, daylight-saving rules included; a local time that
// occurs twice or never is refused rather than guessed.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// getTime, timestampConvert, timeDiff, timeShift, timeFormat, timePart, timeDescribe,
// timeWeekday; none for another kind.
std::optional<RpaNodeOutput> rpa_time_nodes(RpaExecutionContext& context, const RpaNode& node);

// An instant with its local calendar fields.
struct RpaTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  std::tm local{};
};

// A trimmed text of digits (optional sign) is a timestamp (milliseconds from 10^11 up);
// otherwise it is read with the strftime-style format as a local time.
RpaTime rpa_parse_time(std::string_view text, const std::string& format);
std::int64_t rpa_months_between(const RpaTime& start, const RpaTime& end);
RpaTime rpa_shift_months(const RpaTime& time, std::int64_t months);
// The time written with the format; "时间格式不合法：" + format for an unknown specifier.
std::string rpa_format_time(const RpaTime& time, const std::string& format);

}  // namespace halcyra::rpa
