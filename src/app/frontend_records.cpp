#include "app/frontend_records.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "app/errors.hpp"
#include "util/text.hpp"

namespace halcyra::app {

// ---- recorded steps ------------------------------------------------------------------

namespace {

std::int64_t recorded_step_time(const json::Json* at) {
  if (at == nullptr) return 0;
  if (at->is_number_unsigned()) {
    auto value = at->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (at->is_number_integer()) return at->get<std::int64_t>();
  return 0;
}

}  // namespace

std::optional<RpaRecordedStep> read_page_recorded_step(const json::Json& element) {
  const json::Json* selector = json::find_member(element, "selector");
  std::string_view selector_text;
  if (selector != nullptr && selector->is_string())
    selector_text = selector->get_ref<const std::string&>();
  selector_text = util::trim_unicode(selector_text);
  if (selector_text.empty()) return std::nullopt;

  RpaRecordedStep step;
  const json::Json* kind = json::find_member(element, "kind");
  step.kind = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "click";
  step.selector = std::string(selector_text);
  const json::Json* text = json::find_member(element, "text");
  if (text != nullptr && text->is_string()) step.text = text->get<std::string>();
  step.at = recorded_step_time(json::find_member(element, "at"));
  return step;
}

// ---- LAN-transfer receive state -------------------------------------------------------

std::string receive_visual_id(std::string_view address) {
  std::size_t dot = address.rfind('.');
  std::string_view last = dot == std::string_view::npos ? address : address.substr(dot + 1);
  return "#" + std::string(last.empty() ? std::string_view("0") : last);
}

json::Json write_receive_server_state(const ReceiveServerState& state) {
  json::Json visual_ids = json::Json::array();
  for (const auto& address : state.local_ips) visual_ids.push_back(receive_visual_id(address));

  json::Json out = json::Json::object();
  out["online"] = state.online;
  out["alias"] = state.alias;
  out["port"] = state.port;
  out["localIps"] = json::encode(state.local_ips);
  out["visualIds"] = std::move(visual_ids);
  out["incoming"] = state.incoming ? *state.incoming : json::Json(nullptr);
  return out;
}

// ---- log file facts -------------------------------------------------------------------

std::string log_file_name(std::string_view path) {
  // Walk the components as the path library does: empty ones (repeated or trailing "/") and
  // "." are no components, so "logs/app.log/" and "logs/app.log/." both name app.log.
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == ".." || !util::is_valid_utf8(last)) return "unknown";
  return std::string(last);
}

LogFileInfo read_log_file_info(const std::string& file_path) {
  struct stat metadata {};
  if (::stat(file_path.c_str(), &metadata) != 0) throw CommandError("文件不存在");

  LogFileInfo info;
  info.path = file_path;
  info.name = log_file_name(file_path);
  info.size = static_cast<std::int64_t>(metadata.st_size);
  std::int64_t modified =
      static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1'000'000'000 + metadata.st_mtim.tv_nsec;
  info.modified_time = format_rfc3339_millis_z(modified);
  return info;
}

// ---- time stamps ----------------------------------------------------------------------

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

std::string format_rfc3339_utc_offset(std::int64_t epoch_nanoseconds) {
  std::int64_t nanoseconds = 0;
  std::string out = utc_seconds_text(epoch_nanoseconds, nanoseconds);
  if (nanoseconds == 0) {
    // whole seconds: no fraction
  } else if (nanoseconds % 1'000'000 == 0) {
    append_fraction(out, nanoseconds, 3);
  } else if (nanoseconds % 1'000 == 0) {
    append_fraction(out, nanoseconds, 6);
  } else {
    append_fraction(out, nanoseconds, 9);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point time) {
  return format_rfc3339_utc_offset(to_epoch_nanoseconds(time));
}

}  // namespace halcyra::app
