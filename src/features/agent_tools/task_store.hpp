// The agent's task lists in the requirements table: a conversation's rows with a task_id are
// its tasks. Every task operation loads the whole list on a connection of its own, changes it
// in memory and saves the whole list back; nothing is kept between operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/agent_tools/task_records.hpp"

namespace halcyra::agent_tools {

// The conversation's tasks that are not cancelled, in the numeric order of their ids, and
// the next free id: one above the largest numeric id of any of the conversation's task rows,
// cancelled ones included, so a new task never takes over a cancelled task's row. Throws
// util::Error with the failure text ("dbPath 不能为空", "无法打开数据库: …", …).
TaskStore load(const std::string& db_path, const std::string& conversation_id);

// Makes the conversation's rows match the list in one transaction: known ids are updated, a
// new task whose metadata names a free planner requirement ("plannerRequirementId") takes that
// row over, other new tasks are inserted, rows whose ids left the list are marked
// "cancelled". Every row is filed under the project's first planner tab. A failed statement
// rolls the whole save back. Rows are written with the tasks' own times, so a task's
// createdAt and updatedAt read back as they are in memory; a row that already existed (a
// revived or taken-over one) keeps its creation time, which the task then takes. Throws
// util::Error with the failure text.
void save(const std::string& db_path, const std::string& conversation_id,
          const std::string& project_id, std::vector<AgentTask>& tasks);

// Writes one diagnostic line (a line feed added) to the process's standard error and nowhere
// else, not to the log; lost without a console. The save's lines and TaskCreate's go here.
void write_task_diagnostic(std::string_view line);

// Appends a new "pending" task with the next id and returns it.
AgentTask add_task(TaskStore& store, std::string subject, std::string description,
                   std::optional<std::string> active_form, std::optional<json::Json> metadata);

// Sets the status and updatedAt of the first task with the id; none when there is none.
std::optional<AgentTask> set_task_status(std::vector<AgentTask>& tasks, std::string_view task_id,
                                         const std::string& status);

// An unsigned decimal id ("+" allowed, leading zeros allowed), none otherwise.
std::optional<std::uint64_t> numeric_task_id(std::string_view id);

// The requirement row a new task takes over: "plannerRequirementId" as an integer or as a
// signed decimal text within the signed 64-bit range.
std::optional<std::int64_t> planning_link(const std::optional<json::Json>& metadata);

// A column's timestamp in milliseconds: integers as they are, reals truncated, RFC 3339 text
// converted; anything else gives now_ms.
std::optional<std::int64_t> rfc3339_to_millis(std::string_view text);

}  // namespace halcyra::agent_tools
