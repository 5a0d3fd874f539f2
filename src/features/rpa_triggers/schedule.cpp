#include "features/rpa_triggers/schedule.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa_triggers {

namespace {

// Unicode white space splits the fields.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  bool inside = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      if (inside) pieces.push_back(text.substr(start, at - start));
      inside = false;
    } else if (!inside) {
      inside = true;
      start = at;
    }
  }
  if (inside) pieces.push_back(text.substr(start));
  return pieces;
}

// One or more ASCII digits after an optional "+", fitting 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  auto value = util::parse_decimal_uint64(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string format_local(const std::tm& local, const char* format) {
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace

bool CronField::matches(std::uint32_t value) const {
  switch (kind) {
    case Kind::any: return true;
    case Kind::step: return value % step == 0;
    case Kind::list: return std::find(values.begin(), values.end(), value) != values.end();
  }
  return false;
}

bool CronSchedule::matches(const std::tm& t) const {
  return minute.matches(static_cast<std::uint32_t>(t.tm_min)) &&
         hour.matches(static_cast<std::uint32_t>(t.tm_hour)) &&
         day.matches(static_cast<std::uint32_t>(t.tm_mday)) &&
         month.matches(static_cast<std::uint32_t>(t.tm_mon + 1)) &&
         weekday.matches(static_cast<std::uint32_t>(t.tm_wday));
}

CronField parse_cron_field(std::string_view text, std::uint32_t low, std::uint32_t high,
                           std::string_view name) {
  CronField field;
  if (text == "*") return field;
  const std::string n(name);
  if (text.starts_with("*/")) {
    auto step = parse_number(text.substr(2));
    if (!step) throw util::Error(n + "步长不合法");
    if (*step == 0 || *step > high - low + 1) throw util::Error(n + "步长超出范围");
    field.kind = CronField::Kind::step;
    field.step = *step;
    return field;
  }
  field.kind = CronField::Kind::list;
  for (std::string_view piece : util::split(text, ',')) {
    auto value = parse_number(piece);
    if (!value) throw util::Error(n + "必须为数字、*、*/n 或逗号列表");
    if (*value < low || *value > high)
      throw util::Error(n + "必须在 " + std::to_string(low) + " 到 " + std::to_string(high) +
                        " 之间");
    if (!field.matches(*value)) field.values.push_back(*value);
  }
  return field;
}

CronSchedule parse_cron(std::string_view expression) {
  auto pieces = split_whitespace(expression);
  if (pieces.size() != 5) throw util::Error("Cron 必须为 5 段：分 时 日 月 周，例如 */5 * * * *");
  CronSchedule s;
  s.minute = parse_cron_field(pieces[0], 0, 59, "分钟");
  s.hour = parse_cron_field(pieces[1], 0, 23, "小时");
  s.day = parse_cron_field(pieces[2], 1, 31, "日期");
  s.month = parse_cron_field(pieces[3], 1, 12, "月份");
  s.weekday = parse_cron_field(pieces[4], 0, 6, "星期");
  return s;
}

std::tm local_time(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  return local;
}

std::string cron_next_fire(std::string_view expression, std::time_t now) {
  CronSchedule schedule = parse_cron(expression);
  std::time_t candidate = now;
  for (int i = 0; i < 11520; ++i) {
    candidate += 60;
    std::tm local = local_time(candidate);
    if (schedule.matches(local)) return format_local(local, "%Y-%m-%d %H:%M");
  }
  throw util::Error("未来 8 天内没有匹配的触发时间");
}

std::string minute_key(const std::tm& t) {
  return std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
         std::to_string(t.tm_mday) + "-" + std::to_string(t.tm_hour) + "-" +
         std::to_string(t.tm_min);
}

void check_workflow_id(std::string_view workflow_id) {
  bool bad = workflow_id.size() > 80;
  for (std::size_t pos = 0; !bad && pos < workflow_id.size();)
    bad = util::is_unicode_whitespace(util::decode_utf8(workflow_id, pos));
  if (bad) throw util::Error("流程编号不合法");
}

std::string local_time_after(std::time_t now, std::uint64_t seconds) {
  // A day before the end of year 9999 keeps the text four digits wide in every zone.
  constexpr std::time_t kLast = 253402300799 - 86400;
  std::time_t at = kLast;
  if (now < kLast && seconds < static_cast<std::uint64_t>(kLast - now))
    at = now + static_cast<std::time_t>(seconds);
  return format_local(local_time(at), "%Y-%m-%d %H:%M:%S");
}

}  // namespace halcyra::rpa_triggers
