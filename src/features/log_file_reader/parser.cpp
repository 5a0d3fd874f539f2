#include "features/log_file_reader/parser.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::log_file_reader {

namespace {

// The patterns are compiled once and shared read-only by every thread.
const util::Regex& iso_pattern() {
  static const util::Regex p(
      R"((\d{4}-\d{2}-\d{2}[T\s]\d{2}:\d{2}:\d{2}(?:\.\d{3})?(?:Z|[+-]\d{2}:\d{2})?))");
  return p;
}
const util::Regex& us_pattern() {
  static const util::Regex p(R"((\d{2}\/\d{2}\/\d{4}\s+\d{2}:\d{2}:\d{2}))");
  return p;
}
const util::Regex& eu_pattern() {
  static const util::Regex p(R"((\d{2}-\d{2}-\d{4}\s+\d{2}:\d{2}:\d{2}))");
  return p;
}
const std::array<std::pair<const util::Regex*, const char*>, 4>& level_patterns() {
  static const util::Regex error(R"((?i)\b(ERROR|ERR)\b)"), warn(R"((?i)\b(WARN|WARNING)\b)"),
      info(R"((?i)\b(INFO)\b)"), debug(R"((?i)\b(DEBUG|DBG)\b)");
  static const std::array<std::pair<const util::Regex*, const char*>, 4> all = {
      {{&error, "ERROR"}, {&warn, "WARN"}, {&info, "INFO"}, {&debug, "DEBUG"}}};
  return all;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return true;
}
bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}
// A run of white space, at least one character (a blank in a strftime format).
bool spaces(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!util::is_unicode_whitespace(util::decode_utf8(s, next))) break;
    pos = next;
  }
  return pos > start;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
bool valid(const Fields& f) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  int days = kDays[f.month - 1] + (f.month == 2 && leap(f.year) ? 1 : 0);
  return f.day <= days && f.hour < 24 && f.minute < 60 && f.second < 60;
}

bool time_part(std::string_view s, std::size_t& pos, Fields& f) {
  return digits(s, pos, 2, f.hour) && literal(s, pos, ':') && digits(s, pos, 2, f.minute) &&
         literal(s, pos, ':') && digits(s, pos, 2, f.second);
}

std::string format(const Fields& f, int offset_seconds) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.millis);
  std::string out(buffer);
  if (offset_seconds == 0) return out + "Z";
  int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', a / 3600,
                (a / 60) % 60);
  return out + buffer;
}

// "YYYY-MM-DD[T ]HH:MM:SS[.fff...](Z|±HH:MM)".
std::optional<std::string> parse_rfc3339(std::string_view s) {
  Fields f;
  std::size_t pos = 0;
  if (!(digits(s, pos, 4, f.year) && literal(s, pos, '-') && digits(s, pos, 2, f.month) &&
        literal(s, pos, '-') && digits(s, pos, 2, f.day)))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!time_part(s, pos, f)) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0, value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 3) value = value * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 3; ++i) value *= 10;
    f.millis = value;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int h = 0, m = 0;
    if (!(digits(s, pos, 2, h) && literal(s, pos, ':') && digits(s, pos, 2, m)) || h > 23 || m > 59)
      return std::nullopt;
    offset = sign * (h * 3600 + m * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || !valid(f)) return std::nullopt;
  return format(f, offset);
}

// A local wall-clock time placed in the machine's zone; none when it does not exist or is
// ambiguous (a daylight-saving change).
std::optional<std::string> place_local(const Fields& f) {
  if (!valid(f)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(f.year == 1969 || f.year == 1970)) return std::nullopt;
  auto same_wall = [&](std::time_t candidate, std::tm& out) {
    localtime_r(&candidate, &out);
    return out.tm_year == f.year - 1900 && out.tm_mon == f.month - 1 && out.tm_mday == f.day &&
           out.tm_hour == f.hour && out.tm_min == f.minute && out.tm_sec == f.second;
  };
  std::tm local{};
  if (!same_wall(t, local)) return std::nullopt;
  std::tm other{};
  for (int shift : {-7200, -3600, -1800, 1800, 3600, 7200})
    if (same_wall(t + shift, other) && other.tm_gmtoff != local.tm_gmtoff) return std::nullopt;
  return format(f, static_cast<int>(local.tm_gmtoff));
}

// "%Y-%m-%d %H:%M:%S%.3f" then "%Y-%m-%d %H:%M:%S", after every "T" became a blank.
std::optional<std::string> parse_local_iso(std::string text) {
  for (char& c : text)
    if (c == 'T') c = ' ';
  for (bool with_fraction : {true, false}) {
    Fields f;
    std::size_t pos = 0;
    std::string_view s = text;
    if (!(digits(s, pos, 4, f.year) && literal(s, pos, '-') && digits(s, pos, 2, f.month) &&
          literal(s, pos, '-') && digits(s, pos, 2, f.day) && spaces(s, pos) &&
          time_part(s, pos, f)))
      continue;
    if (with_fraction && !(literal(s, pos, '.') && digits(s, pos, 3, f.millis))) continue;
    if (pos != s.size()) continue;
    if (auto out = place_local(f)) return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_slashed(std::string_view s, bool month_first, char separator) {
  Fields f;
  std::size_t pos = 0;
  int first = 0, second = 0;
  if (!(digits(s, pos, 2, first) && literal(s, pos, separator) && digits(s, pos, 2, second) &&
        literal(s, pos, separator) && digits(s, pos, 4, f.year) && spaces(s, pos) &&
        time_part(s, pos, f) && pos == s.size()))
    return std::nullopt;
  f.month = month_first ? first : second;
  f.day = month_first ? second : first;
  return place_local(f);
}

}  // namespace

std::optional<std::string> parse_log_timestamp(std::string_view text) {
  if (auto candidate = iso_pattern().find_group(text, 1)) {
    if (auto out = parse_rfc3339(*candidate)) return out;
    if (auto out = parse_local_iso(std::string(*candidate))) return out;
  }
  if (auto candidate = us_pattern().find_group(text, 1))
    if (auto out = parse_slashed(*candidate, true, '/')) return out;
  if (auto candidate = eu_pattern().find_group(text, 1))
    if (auto out = parse_slashed(*candidate, false, '-')) return out;
  return std::nullopt;
}

std::optional<LogEntry> parse_log_line(std::string_view line, std::uint64_t line_number) {
  std::string_view trimmed = util::trim_unicode(line);
  if (trimmed.empty()) return std::nullopt;
  LogEntry entry;
  entry.line_number = line_number;
  entry.timestamp = parse_log_timestamp(trimmed);
  for (const auto& [pattern, level] : level_patterns()) {
    if (pattern->find_group(trimmed, 1)) {
      entry.level = level;
      break;
    }
  }
  entry.message = std::string(trimmed);
  entry.raw = std::string(line);
  return entry;
}

}  // namespace halcyra::log_file_reader
