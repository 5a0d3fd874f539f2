#include "util/time.hpp"

#include <cstdio>
#include <ctime>

namespace halcyra::util {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of the UTC time, and the nanoseconds within that second.
std::string utc_seconds_text(std::int64_t epoch_nanoseconds, std::int64_t& nanoseconds) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  std::int64_t seconds = epoch_nanoseconds / kPerSecond;
  nanoseconds = epoch_nanoseconds % kPerSecond;
  if (nanoseconds < 0) {  // times before 1970 count back from the earlier second
    nanoseconds += kPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t day_seconds = seconds % 86400;
  if (day_seconds < 0) {
    day_seconds += 86400;
    --days;
  }
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(day_seconds / 3600), static_cast<int>(day_seconds / 60 % 60),
                static_cast<int>(day_seconds % 60));
  return text;
}

void append_fraction(std::string& out, std::int64_t nanoseconds, int digits) {
  char text[16];
  auto scaled = static_cast<int>(nanoseconds);  // below one second, so it fits
  for (int i = digits; i < 9; ++i) scaled /= 10;
  std::snprintf(text, sizeof text, ".%0*d", digits, scaled);
  out += text;
}

std::int64_t to_epoch_nanoseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string format_rfc3339_millis_z(std::int64_t epoch_nanoseconds) {
  std::int64_t nanoseconds = 0;
  std::string out = utc_seconds_text(epoch_nanoseconds, nanoseconds);
  append_fraction(out, nanoseconds, 3);
  out += 'Z';
  return out;
}

std::string format_rfc3339_millis_z(std::chrono::system_clock::time_point time) {
  return format_rfc3339_millis_z(to_epoch_nanoseconds(time));
}

std::string format_sql_datetime_utc(std::chrono::system_clock::time_point time) {
  std::int64_t nanoseconds = 0;
  std::string out = utc_seconds_text(to_epoch_nanoseconds(time), nanoseconds);
  out[10] = ' ';
  return out;
}

std::string format_rfc3339_utc_offset(std::int64_t epoch_nanoseconds) {
  return format_rfc3339_with_offset(epoch_nanoseconds, 0);
}

std::string format_rfc3339_with_offset(std::int64_t epoch_nanoseconds,
                                       std::int32_t offset_seconds) {
  std::int64_t nanoseconds = 0;
  std::string out = utc_seconds_text(
      epoch_nanoseconds + std::int64_t(offset_seconds) * 1'000'000'000, nanoseconds);
  if (nanoseconds == 0) {
    // whole seconds: no fraction
  } else if (nanoseconds % 1'000'000 == 0) {
    append_fraction(out, nanoseconds, 3);
  } else if (nanoseconds % 1'000 == 0) {
    append_fraction(out, nanoseconds, 6);
  } else {
    append_fraction(out, nanoseconds, 9);
  }
  const std::int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+',
                static_cast<int>(minutes / 60 % 100), static_cast<int>(minutes % 60));
  out += zone;
  return out;
}

std::string format_rfc3339_local(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return format_rfc3339_with_offset(to_epoch_nanoseconds(time),
                                    static_cast<std::int32_t>(local.tm_gmtoff));
}

std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point time) {
  return format_rfc3339_utc_offset(to_epoch_nanoseconds(time));
}

}  // namespace halcyra::util
