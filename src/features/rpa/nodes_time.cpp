#include "features/rpa/nodes_time.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

constexpr const char* kDefaultFormat = "%Y-%m-%d %H:%M:%S";
constexpr std::int64_t kMillisecondsFrom = 100'000'000'000;
// The calendar's reach: years -262143 to 262142, as most date libraries take it.
constexpr long long kMinYear = -262143;
constexpr long long kMaxYear = 262142;
constexpr const char* kAmbiguous = "本地时间不唯一，无法转换";

// The zone is read again when TZ changed since the last time (tests and users may set it).
void refresh_zone() { ::tzset(); }

std::string format_param(RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  std::string text = rpa_text_param(context, node, key);
  return util::trim_unicode(text).empty() ? std::string(kDefaultFormat) : text;
}

std::optional<RpaTime> local_of(std::int64_t seconds) {
  RpaTime out;
  out.seconds = seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  if (::localtime_r(&t, &out.local) == nullptr) return std::nullopt;
  long long year = static_cast<long long>(out.local.tm_year) + 1900;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return out;
}

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The one instant whose local fields are those given; none when there are two or none.
std::optional<RpaTime> attach_zone(const std::tm& fields) {
  std::tm copy = fields;
  copy.tm_isdst = 0;
  std::int64_t naive = static_cast<std::int64_t>(::timegm(&copy));
  std::vector<std::int64_t> found;
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    auto around = local_of(probe);
    if (!around) continue;
    std::int64_t candidate = naive - around->local.tm_gmtoff;
    auto local = local_of(candidate);
    if (!local || !same_fields(local->local, fields)) continue;
    bool known = false;
    for (auto seen : found) known = known || seen == candidate;
    if (!known) found.push_back(candidate);
  }
  if (found.size() != 1) return std::nullopt;
  return local_of(found.front());
}

RpaTime from_timestamp(std::int64_t stamp) {
  if (stamp >= kMillisecondsFrom || stamp <= -kMillisecondsFrom) stamp /= 1000;
  auto time = local_of(stamp);
  if (!time) throw util::Error("时间戳超出范围");
  return *time;
}

bool is_leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(long long year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && is_leap(year) ? 29 : kDays[month0];
}

// Reads the text with the format as local fields; the failure's description, chrono-worded.
std::tm parse_local_fields(const std::string& trimmed, const std::string& format,
                           std::string_view shown) {
  auto fail = [&](const char* why) -> std::tm {
    throw util::Error("日期「" + std::string(shown) + "」与格式不匹配：" + why);
  };
  std::tm fields{};
  fields.tm_year = std::numeric_limits<int>::min();
  fields.tm_mon = -1;
  fields.tm_mday = 0;
  fields.tm_hour = -1;
  fields.tm_min = -1;
  fields.tm_sec = 0;
  const char* end = ::strptime(trimmed.c_str(), format.c_str(), &fields);
  if (end == nullptr) return fail("input contains invalid characters");
  if (*end != '\0') return fail("trailing input");
  if (fields.tm_year == std::numeric_limits<int>::min() || fields.tm_mon < 0 ||
      fields.tm_mday == 0 || fields.tm_hour < 0 || fields.tm_min < 0)
    return fail("input is not enough for unique date and time");
  long long year = static_cast<long long>(fields.tm_year) + 1900;
  if (fields.tm_mon > 11 || fields.tm_mday < 1 ||
      fields.tm_mday > days_in_month(year, fields.tm_mon) || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 59)
    return fail("input is out of range");
  return fields;
}

RpaTime parse_with_format(const std::string& trimmed, const std::string& format,
                          std::string_view shown) {
  std::tm fields = parse_local_fields(trimmed, format, shown);
  auto time = attach_zone(fields);
  if (!time) throw util::Error(kAmbiguous);
  return *time;
}

std::string required_time_text(RpaExecutionContext& context, const RpaNode& node,
                               std::string_view key, std::string_view label) {
  return rpa_required_text_param(context, node, key, label);
}

// Rounded half away from zero, saturated; what the offsets read.
std::int64_t whole_offset(RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  return rpa_round_to_int(rpa_number_param(context, node, key, 0));
}

std::int64_t shift_duration(std::int64_t days, std::int64_t hours, std::int64_t minutes,
                            std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'223'372'036'854'775;
  auto product = [&](std::int64_t value, std::int64_t unit) {
    if (value > kLimit / unit || value < -kLimit / unit) throw util::Error("时间偏移超出范围");
    return value * unit;
  };
  auto add = [&](std::int64_t a, std::int64_t b) {
    std::int64_t sum = a + b;  // both within the limit: no overflow
    if (sum > kLimit || sum < -kLimit) throw util::Error("时间偏移超出范围");
    return sum;
  };
  if (seconds > kLimit || seconds < -kLimit) throw util::Error("时间偏移超出范围");
  return add(add(add(product(days, 86400), product(hours, 3600)), product(minutes, 60)), seconds);
}

RpaNodeOutput run_time_shift(RpaExecutionContext& context, const RpaNode& node) {
  std::string format = format_param(context, node, "format");
  std::string input = required_time_text(context, node, "input", "时间");
  RpaTime time = rpa_parse_time(input, format);
  std::int64_t years = whole_offset(context, node, "years");
  std::int64_t months = whole_offset(context, node, "months");
  if (years > 1000 || years < -1000 || months > 12000 || months < -12000)
    throw util::Error("时间偏移超出范围");
  std::int64_t total = years * 12 + months;
  if (total > 12000 || total < -12000) throw util::Error("时间偏移超出范围");
  if (total != 0) time = rpa_shift_months(time, total);
  std::int64_t days = whole_offset(context, node, "days");
  std::int64_t hours = whole_offset(context, node, "hours");
  std::int64_t minutes = whole_offset(context, node, "minutes");
  std::int64_t seconds = whole_offset(context, node, "seconds");
  std::int64_t shift = shift_duration(days, hours, minutes, seconds);
  std::int64_t moved = 0;
  if (__builtin_add_overflow(time.seconds, shift, &moved))
    throw util::Error("偏移后的时间超出范围");
  auto shifted = local_of(moved);
  if (!shifted) throw util::Error("偏移后的时间超出范围");
  return rpa_write_output(context, node, rpa_format_time(*shifted, format));
}

std::string describe_duration(RpaExecutionContext& context, const RpaNode& node) {
  double value = rpa_number_param(context, node, "input", 0);
  if (!std::isfinite(value)) throw util::Error("耗时必须是有限数字");
  std::string unit = rpa_text_param(context, node, "unit");
  if (unit == "millisecond") value /= 1000;
  if (std::fabs(value) >= 9223372036854775808.0) throw util::Error("耗时超出范围");
  std::int64_t t = static_cast<std::int64_t>(std::trunc(value));
  std::uint64_t s = t < 0 ? 0 - static_cast<std::uint64_t>(t) : static_cast<std::uint64_t>(t);
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  std::string text;
  if (s < 60)
    text = n(s) + " 秒";
  else if (s < 3600)
    text = n(s / 60) + " 分 " + n(s % 60) + " 秒";
  else if (s < 86400)
    text = n(s / 3600) + " 时 " + n((s % 3600) / 60) + " 分";
  else
    text = n(s / 86400) + " 天 " + n((s % 86400) / 3600) + " 时";
  return t < 0 ? "负" + text : text;
}

std::int64_t iso_week(const std::tm& local) {
  char text[8];
  std::strftime(text, sizeof text, "%V", &local);
  return util::parse_decimal_int64(text).value_or(0);
}

int weekday_monday_first(const std::tm& local) { return local.tm_wday == 0 ? 7 : local.tm_wday; }

}  // namespace

RpaTime rpa_parse_time(std::string_view text, const std::string& format) {
  refresh_zone();
  std::string trimmed(util::trim_unicode(text));
  if (auto stamp = util::parse_decimal_int64(trimmed)) return from_timestamp(*stamp);
  return parse_with_format(trimmed, format, trimmed);
}

std::int64_t rpa_months_between(const RpaTime& start, const RpaTime& end) {
  bool forward = end.seconds >= start.seconds;
  const std::tm& later = forward ? end.local : start.local;
  const std::tm& earlier = forward ? start.local : end.local;
  std::int64_t months = (static_cast<std::int64_t>(later.tm_year) * 12 + later.tm_mon) -
                        (static_cast<std::int64_t>(earlier.tm_year) * 12 + earlier.tm_mon);
  auto time_of_day = [](const std::tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; };
  if (later.tm_mday < earlier.tm_mday ||
      (later.tm_mday == earlier.tm_mday && time_of_day(later) < time_of_day(earlier)))
    --months;
  return forward ? months : -months;
}

RpaTime rpa_shift_months(const RpaTime& time, std::int64_t months) {
  refresh_zone();
  long long year = static_cast<long long>(time.local.tm_year) + 1900;
  long long index = year * 12 + time.local.tm_mon + months;
  long long new_year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  int new_month = static_cast<int>(index - new_year * 12);
  if (new_year < kMinYear || new_year > kMaxYear) throw util::Error("偏移后的日期不存在");
  std::tm fields = time.local;
  fields.tm_year = static_cast<int>(new_year - 1900);
  fields.tm_mon = new_month;
  fields.tm_mday = std::min(fields.tm_mday, days_in_month(new_year, new_month));
  auto shifted = attach_zone(fields);
  if (!shifted) throw util::Error(kAmbiguous);
  return *shifted;
}

std::string rpa_format_time(const RpaTime& time, const std::string& format) {
  // Only the specifiers of the C library's strftime; anything else is refused, not copied.
  static constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%+";
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < format.size() && std::strchr("_-0^#", format[j]) && format[j] != '\0') ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && (format[j] == 'E' || format[j] == 'O')) ++j;
    if (j >= format.size() || kConversions.find(format[j]) == std::string_view::npos)
      throw util::Error("时间格式不合法：" + format);
    i = j;
  }
  if (format.empty()) return "";
  // strftime answers 0 both for "too small" and for an empty result: grow, then give up.
  for (std::size_t size = 64 + format.size() * 4; size <= (1u << 20); size *= 4) {
    std::string out(size, '\0');
    std::size_t written = std::strftime(out.data(), out.size(), format.c_str(), &time.local);
    if (written > 0) {
      out.resize(written);
      return out;
    }
  }
  return "";
}

std::optional<RpaNodeOutput> rpa_time_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  refresh_zone();
  if (kind == "getTime") {
    std::string format = rpa_text_param(context, node, "format");
    auto now = std::chrono::system_clock::now();
    std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (util::trim_unicode(format).empty())
      return rpa_write_output(context, node, std::to_string(seconds));
    auto time = local_of(seconds);
    if (!time) throw util::Error("时间戳超出范围");
    return rpa_write_output(context, node, rpa_format_time(*time, format));
  }
  if (kind == "timestampConvert") {
    std::string input = rpa_text_param(context, node, "input");
    std::string format = format_param(context, node, "format");
    std::string direction = rpa_text_param(context, node, "direction");
    std::string trimmed(util::trim_unicode(input));
    if (direction == "toTimestamp")
      return rpa_write_output(context, node, parse_with_format(trimmed, format, input).seconds);
    auto stamp = util::parse_decimal_int64(trimmed);
    if (!stamp) throw util::Error("「" + input + "」不是时间戳");
    return rpa_write_output(context, node, rpa_format_time(from_timestamp(*stamp), format));
  }
  if (kind == "timeDiff") {
    std::string format = format_param(context, node, "format");
    RpaTime start = rpa_parse_time(required_time_text(context, node, "startTime", "开始时间"), format);
    RpaTime end = rpa_parse_time(required_time_text(context, node, "endTime", "结束时间"), format);
    std::string unit = rpa_text_param(context, node, "unit");
    std::int64_t seconds = end.seconds - start.seconds;
    std::int64_t result = seconds;
    if (unit == "day") result = seconds / 86400;
    else if (unit == "hour") result = seconds / 3600;
    else if (unit == "minute") result = seconds / 60;
    else if (unit == "month") result = rpa_months_between(start, end);
    else if (unit == "year") result = rpa_months_between(start, end) / 12;
    return rpa_write_output(context, node, result);
  }
  if (kind == "timeShift") return run_time_shift(context, node);
  if (kind == "timeFormat") {
    std::string format = format_param(context, node, "format");
    std::string target = rpa_text_param(context, node, "targetFormat");
    RpaTime time = rpa_parse_time(required_time_text(context, node, "input", "时间"), format);
    return rpa_write_output(
        context, node, rpa_format_time(time, util::trim_unicode(target).empty() ? format : target));
  }
  if (kind == "timePart") {
    std::string format = format_param(context, node, "format");
    RpaTime time = rpa_parse_time(required_time_text(context, node, "input", "时间"), format);
    std::string mode = rpa_text_param(context, node, "mode");
    const std::tm& t = time.local;
    std::int64_t value = static_cast<std::int64_t>(t.tm_year) + 1900;
    if (mode == "day") value = t.tm_mday;
    else if (mode == "hour") value = t.tm_hour;
    else if (mode == "minute") value = t.tm_min;
    else if (mode == "second") value = t.tm_sec;
    else if (mode == "month") value = t.tm_mon + 1;
    else if (mode == "week") value = iso_week(t);
    else if (mode == "weekday") value = weekday_monday_first(t);
    return rpa_write_output(context, node, value);
  }
  if (kind == "timeDescribe")
    return rpa_write_output(context, node, describe_duration(context, node));
  if (kind == "timeWeekday") {
    static constexpr const char* kNames[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
    std::string format = format_param(context, node, "format");
    RpaTime time = rpa_parse_time(required_time_text(context, node, "input", "时间"), format);
    return rpa_write_output(context, node,
                            std::string(kNames[weekday_monday_first(time.local) - 1]));
  }
  return std::nullopt;
}

}  // namespace halcyra::rpa
