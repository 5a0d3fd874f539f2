// Execution events as the run log keeps them (one compact JSON object per line of
// "logs/<executionId>.jsonl") and the history of past runs read back from those logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

struct RpaExecutionEvent {
  std::string executionId;
  std::string workflowId;
  std::string kind;
  std::optional<std::string> nodeId;
  std::string message;
  std::optional<std::string> screenshotPath;
  std::string phase;
  std::string timestamp;
  std::optional<JsonObject> variables;
  std::optional<std::string> reason;
};

struct RpaExecutionHistoryEntry {
  std::string executionId;
  std::string workflowId;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::string phase;
  std::string message;
};

// One line of a run log; throws json::ParseError / json::DecodeError, each with the line and
// column where the fault was found.
RpaExecutionEvent rpa_read_execution_event(std::string_view line);
// Every event of a log in file order; "读取执行日志失败：" / "执行日志格式错误：" + cause.
std::vector<RpaExecutionEvent> rpa_read_execution_log(const std::filesystem::path& path);
// "执行编号不合法" unless at most 100 bytes of ASCII letters, digits, "-" and "_".
void rpa_check_execution_id(std::string_view execution_id);
std::vector<RpaExecutionEvent> rpa_get_execution_log(const app::App& app,
                                                     std::string_view execution_id);

// The history of runs. Each log contributes its first and last event. A log is read whole,
// every line checked as the log reader checks it, when it is first listed or its size or
// modification time changed; the entry is kept by both, so a listing costs one metadata read
// per unchanged log, and a log with a malformed line fails the listing as it fails the reader.
class ExecutionHistoryIndex {
 public:
  static ExecutionHistoryIndex& of(app::App& app);
  std::vector<RpaExecutionHistoryEntry> list(const app::App& app,
                                             const std::optional<std::string>& workflow_id);

 private:
  struct Cached {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::optional<RpaExecutionHistoryEntry> entry;  // none for a log without events
  };
  std::mutex mutex_;
  std::map<std::string, Cached> entries_;
};

// The first and last events of a log, every line checked; none for a log without events.
std::optional<RpaExecutionHistoryEntry> read_history_entry(const std::filesystem::path& path);

// How much run log the "logs" folder keeps. One execution's log stops taking node events at
// kRpaMaxLogBytes (its start and finish are still written, so the history stays whole); when
// an execution starts, the oldest logs go until at most max_logs files of at most
// max_total_bytes together remain. An app setting, changed through of(app).
inline constexpr std::uint64_t kRpaMaxLogBytes = 16u << 20;
struct RpaLogLimits {
  std::size_t max_logs = 1000;
  std::uint64_t max_total_bytes = 512u << 20;
  static RpaLogLimits& of(app::App& app);
};

// Removes the oldest logs (by modification time) past the limits; the log named keep stays
// whatever its age. Failures only leave files in place.
void rpa_prune_execution_logs(app::App& app, const std::string& keep);

}  // namespace halcyra::rpa

HALCYRA_RECORD(halcyra::rpa::RpaExecutionEvent, "RpaExecutionEvent",
               field("executionId", &T::executionId), field("workflowId", &T::workflowId),
               field("kind", &T::kind), field("nodeId", &T::nodeId),
               field("message", &T::message), field("screenshotPath", &T::screenshotPath),
               field("phase", &T::phase), field("timestamp", &T::timestamp, kDefault),
               field("variables", &T::variables, kDefault | kSkipNone),
               field("reason", &T::reason, kDefault | kSkipNone));

HALCYRA_RECORD(halcyra::rpa::RpaExecutionHistoryEntry, "RpaExecutionHistoryEntry",
               field("executionId", &T::executionId), field("workflowId", &T::workflowId),
               field("startedAt", &T::startedAt), field("finishedAt", &T::finishedAt),
               field("phase", &T::phase), field("message", &T::message));
