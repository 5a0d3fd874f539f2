// Records that command results and events carry to the front end. Each is written as one
// object with every key present, in declaration order, an absent value as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::app {

// The element the user picked in the element picker's page (result of rpa_poll_element_picker).
struct RpaPickedElement {
  std::string selector;  // trimmed, never empty
  std::string tag;       // lower case; empty when the page gave none
  std::string text;      // trimmed and cut by the page script; empty when the page gave none
};

// One step of a recording, from the browser recorder or the desktop recorder.
struct RpaRecordedStep {
  std::string kind;
  std::string selector;
  std::string text;
  std::int64_t at = 0;  // milliseconds since the Unix epoch for browser steps
};

// Turns one element of the browser recorder's page-side list into a step. A missing, non-text
// or blank selector gives none; a non-text kind is "click", a non-text text is empty, and an
// "at" that is not an integer fitting i64 is 0.
std::optional<RpaRecordedStep> read_page_recorded_step(const json::Json& element);

// Payload of the native browser web view's title and page-load events.
struct BrowserNativePageEvent {
  static constexpr std::string_view kTitleChangedEvent = "browser:native-title-changed";
  static constexpr std::string_view kPageLoadEvent = "browser:native-page-load";
  // Title changes always name the active native view, whatever view raised them.
  static constexpr std::string_view kActiveLabel = "browser-native-active";

  std::string label;
  std::optional<std::string> url;    // null for a title change
  std::optional<std::string> title;  // null for a page load

  static BrowserNativePageEvent title_changed(std::string title) {
    return {std::string(kActiveLabel), std::nullopt, std::move(title)};
  }
  static BrowserNativePageEvent page_load(std::string label, std::string url) {
    return {std::move(label), std::move(url), std::nullopt};
  }
};

// State of the LAN-transfer receiving side. visualIds is not stored: the writer derives one
// identifier per local address so the two lists can never disagree.
struct ReceiveServerState {
  bool online = false;
  std::string alias;
  std::uint16_t port = 0;
  std::vector<std::string> local_ips;
  // The pending incoming request, already written by its own record; none when nothing is
  // pending.
  std::optional<json::Json> incoming;
};

// "#" and the part of the address after its last dot (the whole text when it has no dot),
// "#0" when that part is empty.
std::string receive_visual_id(std::string_view address);

// {"online","alias","port","localIps","visualIds","incoming"}; incoming null when absent.
json::Json write_receive_server_state(const ReceiveServerState& state);

// Facts about a log file the front end opens (log_open, log_get_stats).
struct LogFileInfo {
  std::string path;  // exactly as the front end passed it
  std::string name;
  std::int64_t size = 0;
  std::string modified_time;  // RFC 3339 UTC, three fraction digits, "Z"
  std::string encoding = "utf8";
};

// The last normal component of the path, trailing separators and "." components ignored;
// "unknown" when the path ends in "..", is a bare root or empty, or that component is not
// valid UTF-8.
std::string log_file_name(std::string_view path);

// Reads the file's metadata (following links). Throws CommandError "文件不存在" when the
// metadata cannot be read.
LogFileInfo read_log_file_info(const std::string& file_path);

// State of the content crawler's current or last job.
struct HarvestStatus {
  // "idle", "preparing", "authenticating", "discovering", "collecting", "persisting",
  // "completed", "stopping", "stopped" or "failed".
  std::string phase = "idle";
  std::optional<std::string> job_id;
  std::optional<std::string> source_id;
  std::optional<std::string> mode;         // "search", "detail" or "creator"
  std::optional<std::string> started_at;   // format_rfc3339_utc_offset
  std::optional<std::string> finished_at;  // format_rfc3339_utc_offset
  std::uint8_t progress = 0;
  std::string message;
  std::optional<std::string> error_message;
};

// RFC 3339 in UTC with exactly three fraction digits (truncated) and "Z":
// 2024-03-05T07:08:09.123Z.
std::string format_rfc3339_millis_z(std::int64_t epoch_nanoseconds);
std::string format_rfc3339_millis_z(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC with the offset "+00:00" and no, three, six or nine fraction digits, the
// fewest that show the time exactly: 2024-03-05T07:08:09+00:00, ...09.120+00:00,
// ...09.000001+00:00.
std::string format_rfc3339_utc_offset(std::int64_t epoch_nanoseconds);
std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point time);

}  // namespace halcyra::app

HALCYRA_RECORD(halcyra::app::RpaPickedElement, "RpaPickedElement", field("selector", &T::selector),
               field("tag", &T::tag), field("text", &T::text));

HALCYRA_RECORD(halcyra::app::RpaRecordedStep, "RpaRecordedStep", field("kind", &T::kind),
               field("selector", &T::selector), field("text", &T::text), field("at", &T::at));

HALCYRA_RECORD(halcyra::app::BrowserNativePageEvent, "BrowserNativePageEvent",
               field("label", &T::label), field("url", &T::url), field("title", &T::title));

HALCYRA_RECORD(halcyra::app::LogFileInfo, "LogFileInfo", field("path", &T::path),
               field("name", &T::name), field("size", &T::size),
               field("modifiedTime", &T::modified_time), field("encoding", &T::encoding));

HALCYRA_RECORD(halcyra::app::HarvestStatus, "HarvestStatus", field("phase", &T::phase),
               field("jobId", &T::job_id), field("sourceId", &T::source_id),
               field("mode", &T::mode), field("startedAt", &T::started_at),
               field("finishedAt", &T::finished_at), field("progress", &T::progress),
               field("message", &T::message), field("errorMessage", &T::error_message));
