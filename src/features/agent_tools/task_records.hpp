// The agent's task list: the in-memory task, the six task requests, the task reply and the
// JSON views built from a list (the full form for the front end's panel, the summaries for
// the model's TaskList), with the small conversions the task operations share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

// One task of a conversation's list, written in this key order wherever a task is shown.
struct AgentTask {
  std::string task_id;
  std::string subject;
  std::string description;
  std::optional<std::string> active_form;
  std::string status;
  std::optional<std::string> owner;
  std::vector<std::string> blocks;
  std::vector<std::string> blocked_by;
  std::optional<json::Json> metadata;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
};

// A conversation's list as one operation holds it.
struct TaskStore {
  std::vector<AgentTask> tasks;
  std::uint64_t next_id = 1;
};

// TaskList's short form of a task.
struct TaskSummary {
  std::string id;
  std::string subject;
  std::string description_preview;
  std::string status;
  std::optional<std::string> owner;
  std::vector<std::string> blocked_by;  // the open blockers
  json::Json planner_requirement_id;    // null when there is none
  std::int64_t updated_at = 0;
};

// ---- requests (the value of the argument "req"); dbPath is replaced by the command --------

struct TaskGetRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
  std::string task_id;
};

struct TaskListRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
};

struct TaskCreateRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
  std::string subject;
  std::string description;
  std::optional<std::string> active_form;
  std::optional<std::string> metadata;  // JSON text
};

struct TaskOutputRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
  std::string task_id;
  std::optional<bool> block;
  std::optional<std::uint32_t> timeout;  // read and range-checked; nothing waits
};

struct TaskStopRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
  std::optional<std::string> task_id;
  std::optional<std::string> shell_id;  // the older name of taskId
};

struct TaskUpdateRequest {
  std::string db_path;
  std::string project_path;
  std::string project_id;
  std::string conversation_id;
  std::string task_id;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> active_form;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> add_blocks;
  std::optional<std::vector<std::string>> add_blocked_by;
  std::optional<std::string> owner;
  std::optional<std::string> metadata;  // JSON text of an object merged into the metadata
};

// The answer of every task command; data and ui_tasks hold compact JSON text ("null" on
// failure).
struct TaskToolResult {
  bool success = false;
  std::string message;
  std::string data = "null";
  std::string ui_tasks = "null";
};

// ---- builders ------------------------------------------------------------------------------

// success true, message "ok", the two values as compact JSON text.
TaskToolResult task_result_ok(const json::Json& data, const json::Json& ui_tasks);
// success false, the text as message, "null" in data and ui_tasks.
TaskToolResult task_result_error(std::string text);

// The full JSON form of a task, and of a whole list in list order.
json::Json task_json(const AgentTask& task);
json::Json tasks_to_json(const std::vector<AgentTask>& tasks);

// The summaries of the visible tasks (metadata "_internal" true hides one); blockedBy leaves
// out the ids in completed_ids.
json::Json task_list_summaries(const std::vector<AgentTask>& tasks,
                               const std::set<std::string>& completed_ids);

// The trimmed description, cut to 160 characters followed by "…" when longer.
std::string description_preview(std::string_view description);

// The value under "plannerRequirementId" when the metadata is an object holding it.
std::optional<json::Json> planner_requirement_id_of(const std::optional<json::Json>& metadata);

// Optional JSON text to a value: none, blank or unreadable text gives none.
std::optional<json::Json> parse_metadata(const std::optional<std::string>& text);

// Reads JSON text the way stored metadata is read: a member given twice keeps its first
// place and its last value. Throws json::ParseError.
json::Json parse_json_value(std::string_view text);

// A top-level merge: a non-object patch leaves current unchanged; otherwise null removes a key
// (the last key moves into its place), any other value replaces in place or is appended.
std::optional<json::Json> merge_metadata(std::optional<json::Json> current, json::Json patch);

// Trimmed at both ends; none stays none, blank becomes the empty text.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);

std::string trim_text(std::string_view text);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentTask, "AgentTask", field("id", &T::task_id),
               field("subject", &T::subject), field("description", &T::description),
               field("activeForm", &T::active_form), field("status", &T::status),
               field("owner", &T::owner), field("blocks", &T::blocks),
               field("blockedBy", &T::blocked_by), field("metadata", &T::metadata),
               field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));

HALCYRA_RECORD(halcyra::agent_tools::TaskSummary, "TaskSummary", field("id", &T::id),
               field("subject", &T::subject),
               field("descriptionPreview", &T::description_preview),
               field("status", &T::status), field("owner", &T::owner),
               field("blockedBy", &T::blocked_by),
               field("plannerRequirementId", &T::planner_requirement_id),
               field("updatedAt", &T::updated_at));

HALCYRA_RECORD(halcyra::agent_tools::TaskGetRequest, "TaskGetRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id),
               field("taskId", &T::task_id));

HALCYRA_RECORD(halcyra::agent_tools::TaskListRequest, "TaskListRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id));

HALCYRA_RECORD(halcyra::agent_tools::TaskCreateRequest, "TaskCreateRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id),
               field("subject", &T::subject), field("description", &T::description),
               field("activeForm", &T::active_form), field("metadata", &T::metadata));

HALCYRA_RECORD(halcyra::agent_tools::TaskOutputRequest, "TaskOutputRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id),
               field("taskId", &T::task_id), field("block", &T::block),
               field("timeout", &T::timeout));

HALCYRA_RECORD(halcyra::agent_tools::TaskStopRequest, "TaskStopRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id),
               field("taskId", &T::task_id), field("shellId", &T::shell_id));

HALCYRA_RECORD(halcyra::agent_tools::TaskUpdateRequest, "TaskUpdateRequest",
               field("dbPath", &T::db_path, kDefault), field("projectPath", &T::project_path),
               field("projectId", &T::project_id), field("conversationId", &T::conversation_id),
               field("taskId", &T::task_id), field("subject", &T::subject),
               field("description", &T::description), field("activeForm", &T::active_form),
               field("status", &T::status), field("addBlocks", &T::add_blocks),
               field("addBlockedBy", &T::add_blocked_by), field("owner", &T::owner),
               field("metadata", &T::metadata));

HALCYRA_RECORD(halcyra::agent_tools::TaskToolResult, "TaskToolResult",
               field("success", &T::success), field("message", &T::message),
               field("data", &T::data), field("ui_tasks", &T::ui_tasks));
