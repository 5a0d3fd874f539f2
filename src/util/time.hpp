// Wall-clock time in the forms records store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace halcyra::util {

// Milliseconds since the Unix epoch, from the system clock.
inline std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Days from 1970-01-01 of a civil (proleptic Gregorian) date; a day or month past its range
// counts on from the month's start, as spreadsheet serials do.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 3339 in UTC with exactly three fraction digits (truncated) and "Z":
// 2024-03-05T07:08:09.123Z.
std::string format_rfc3339_millis_z(std::int64_t epoch_nanoseconds);
std::string format_rfc3339_millis_z(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC with the offset "+00:00" and no, three, six or nine fraction digits, the
// fewest that show the time exactly: 2024-03-05T07:08:09+00:00, ...09.120+00:00,
// ...09.000001+00:00.
std::string format_rfc3339_utc_offset(std::int64_t epoch_nanoseconds);
std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point time);

// "YYYY-MM-DD HH:MM:SS" in UTC, whole seconds (the form SQLite's datetime('now') writes):
// 2024-05-01 08:03:09.
std::string format_sql_datetime_utc(std::chrono::system_clock::time_point time);

// The same form in the local time zone with its offset (+08:00, -05:30; never "Z"), the
// offset given in seconds east of UTC.
std::string format_rfc3339_with_offset(std::int64_t epoch_nanoseconds, std::int32_t offset_seconds);
// The local wall-clock time of the moment, with the zone's offset at that moment.
std::string format_rfc3339_local(std::chrono::system_clock::time_point time);

}  // namespace halcyra::util
