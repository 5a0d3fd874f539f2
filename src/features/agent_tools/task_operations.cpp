#include "features/agent_tools/task_operations.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "db/database.hpp"
#include "features/agent_tools/task_store.hpp"
#include "json/integers.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools::task_data {

// The data objects of the task replies, in their key orders.
struct CreatedTask {
  std::string id;
  std::string subject;
  std::string description;
  json::Json planner_requirement_id;
};
struct CreateData {
  CreatedTask task;
};
struct GetData {
  std::optional<AgentTask> task;
};
struct ListData {
  json::Json tasks;
};
struct OutputTask {
  std::string task_id;
  std::string task_type;
  std::string status;
  std::string description;
  std::string output;
  std::optional<std::int64_t> exit_code;
};
struct OutputData {
  std::string retrieval_status;
  std::optional<OutputTask> task;
};
struct StopData {
  std::string message;
  std::string task_id;
  std::string task_type;
  std::string command;
};
struct StatusChange {
  std::string from;
  std::string to;
};
struct UpdateChanged {
  bool success = true;
  std::string task_id;
  std::vector<std::string> updated_fields;
  std::optional<StatusChange> status_change;
  bool verification_nudge_needed = false;
};
struct UpdateDeleted {
  bool success = true;
  std::string task_id;
  std::vector<std::string> updated_fields;
  std::optional<std::string> error;
  StatusChange status_change;
};
struct UpdateMissing {
  bool success = false;
  std::string task_id;
  std::vector<std::string> updated_fields;
  std::string error;
};

}  // namespace halcyra::agent_tools::task_data

HALCYRA_RECORD(halcyra::agent_tools::task_data::CreatedTask, "CreatedTask", field("id", &T::id),
               field("subject", &T::subject), field("description", &T::description),
               field("plannerRequirementId", &T::planner_requirement_id));
HALCYRA_RECORD(halcyra::agent_tools::task_data::CreateData, "CreateData",
               field("task", &T::task));
HALCYRA_RECORD(halcyra::agent_tools::task_data::GetData, "GetData", field("task", &T::task));
HALCYRA_RECORD(halcyra::agent_tools::task_data::ListData, "ListData", field("tasks", &T::tasks));
HALCYRA_RECORD(halcyra::agent_tools::task_data::OutputTask, "OutputTask",
               field("task_id", &T::task_id), field("task_type", &T::task_type),
               field("status", &T::status), field("description", &T::description),
               field("output", &T::output), field("exitCode", &T::exit_code));
HALCYRA_RECORD(halcyra::agent_tools::task_data::OutputData, "OutputData",
               field("retrieval_status", &T::retrieval_status), field("task", &T::task));
HALCYRA_RECORD(halcyra::agent_tools::task_data::StopData, "StopData",
               field("message", &T::message), field("task_id", &T::task_id),
               field("task_type", &T::task_type), field("command", &T::command));
HALCYRA_RECORD(halcyra::agent_tools::task_data::StatusChange, "StatusChange",
               field("from", &T::from), field("to", &T::to));
HALCYRA_RECORD(halcyra::agent_tools::task_data::UpdateChanged, "UpdateChanged",
               field("success", &T::success), field("taskId", &T::task_id),
               field("updatedFields", &T::updated_fields),
               field("statusChange", &T::status_change),
               field("verificationNudgeNeeded", &T::verification_nudge_needed));
HALCYRA_RECORD(halcyra::agent_tools::task_data::UpdateDeleted, "UpdateDeleted",
               field("success", &T::success), field("taskId", &T::task_id),
               field("updatedFields", &T::updated_fields), field("error", &T::error),
               field("statusChange", &T::status_change));
HALCYRA_RECORD(halcyra::agent_tools::task_data::UpdateMissing, "UpdateMissing",
               field("success", &T::success), field("taskId", &T::task_id),
               field("updatedFields", &T::updated_fields), field("error", &T::error));

namespace halcyra::agent_tools {

using json::Json;
using namespace task_data;

namespace {

AgentTask* find_task(std::vector<AgentTask>& tasks, std::string_view id) {
  for (auto& task : tasks)
    if (task.task_id == id) return &task;
  return nullptr;
}

// A metadata member of the type asked for, else none.
const Json* metadata_member(const AgentTask& task, std::string_view key) {
  if (!task.metadata || !task.metadata->is_object()) return nullptr;
  return json::find_member(*task.metadata, key);
}

std::string metadata_text(const AgentTask& task, std::string_view key, std::string fallback) {
  const Json* value = metadata_member(task, key);
  if (value && value->is_string()) return value->get<std::string>();
  return fallback;
}

std::optional<std::int64_t> metadata_i64(const AgentTask& task, std::string_view key) {
  const Json* value = metadata_member(task, key);
  if (!value) return std::nullopt;
  return json::integer_as_i64(*value);
}

}  // namespace

TaskToolResult task_get(const TaskGetRequest& request) {
  std::string id = trim_text(request.task_id);
  if (id.empty()) return task_result_error("TaskGet 缺少必填参数: taskId");
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    GetData data;
    if (AgentTask* task = find_task(store.tasks, id)) data.task = *task;
    return task_result_ok(json::encode(data), tasks_to_json(store.tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

TaskToolResult task_list(const TaskListRequest& request) {
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    std::set<std::string> completed;
    for (const auto& task : store.tasks)
      if (task.status == "completed") completed.insert(task.task_id);
    ListData data{task_list_summaries(store.tasks, completed)};
    return task_result_ok(json::encode(data), tasks_to_json(store.tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

TaskToolResult task_create(const TaskCreateRequest& request) {
  write_task_diagnostic("[TaskCreate] dbPath=" + request.db_path + " conversationId=" +
                        request.conversation_id + " projectId=" + request.project_id +
                        " subject=" + request.subject);
  std::string subject = trim_text(request.subject);
  if (subject.empty()) return task_result_error("TaskCreate 缺少必填参数: subject");
  std::string description = trim_text(request.description);
  if (description.empty()) return task_result_error("TaskCreate 缺少必填参数: description");
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    auto active_form = trim_optional_text(request.active_form);
    if (active_form && active_form->empty()) active_form.reset();
    AgentTask task = add_task(store, subject, description, std::move(active_form),
                              parse_metadata(request.metadata));
    save(request.db_path, request.conversation_id, request.project_id, store.tasks);
    CreateData data{{task.task_id, task.subject, task.description,
                     planner_requirement_id_of(task.metadata).value_or(nullptr)}};
    return task_result_ok(json::encode(data), tasks_to_json(store.tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

TaskToolResult task_output(const TaskOutputRequest& request) {
  std::string id = trim_text(request.task_id);
  if (id.empty()) return task_result_error("TaskOutput 缺少必填参数: taskId");
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    OutputData data;
    AgentTask* task = find_task(store.tasks, id);
    if (!task) {
      data.retrieval_status = "not_ready";
    } else {
      if (task->status == "completed") data.retrieval_status = "success";
      else if (request.block.value_or(true)) data.retrieval_status = "timeout";
      else data.retrieval_status = "not_ready";
      data.task = OutputTask{task->task_id,
                             metadata_text(*task, "task_type", "task"),
                             task->status,
                             task->description,
                             metadata_text(*task, "output", ""),
                             metadata_i64(*task, "exitCode")};
    }
    return task_result_ok(json::encode(data), tasks_to_json(store.tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

TaskToolResult task_stop(const TaskStopRequest& request) {
  const std::optional<std::string>& chosen = request.task_id ? request.task_id : request.shell_id;
  if (!chosen) return task_result_error("TaskStop 缺少必填参数: task_id");
  std::string id = trim_text(*chosen);
  if (id.empty()) return task_result_error("TaskStop 缺少必填参数: task_id");
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    AgentTask* task = find_task(store.tasks, id);
    if (!task) return task_result_error("No task found with ID: " + id);
    if (task->status == "completed")
      return task_result_error("Task " + id + " is not running (status: " + task->status + ")");
    AgentTask stopped = *set_task_status(store.tasks, id, "cancelled");
    save(request.db_path, request.conversation_id, request.project_id, store.tasks);
    StopData data;
    data.task_id = stopped.task_id;
    data.task_type = metadata_text(stopped, "task_type", "task");
    data.command = metadata_text(stopped, "command", stopped.subject);
    data.message = "Successfully stopped task: " + id + " (" + data.command + ")";
    return task_result_ok(json::encode(data), tasks_to_json(store.tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

bool link_tasks(std::vector<AgentTask>& tasks, std::string_view blocker, std::string_view blocked) {
  if (blocker == blocked) return false;
  AgentTask* from = find_task(tasks, blocker);
  AgentTask* to = find_task(tasks, blocked);
  if (!from || !to) return false;
  std::int64_t now = util::unix_millis();
  if (std::find(from->blocks.begin(), from->blocks.end(), blocked) == from->blocks.end()) {
    from->blocks.emplace_back(blocked);
    from->updated_at = now;
  }
  if (std::find(to->blocked_by.begin(), to->blocked_by.end(), blocker) == to->blocked_by.end()) {
    to->blocked_by.emplace_back(blocker);
    to->updated_at = now;
  }
  return true;
}

bool delete_task(std::vector<AgentTask>& tasks, std::string_view task_id) {
  std::size_t before = tasks.size();
  std::erase_if(tasks, [&](const AgentTask& task) { return task.task_id == task_id; });
  std::int64_t now = util::unix_millis();
  for (auto& task : tasks) {
    std::erase(task.blocks, task_id);
    std::erase(task.blocked_by, task_id);
    task.updated_at = now;
  }
  return tasks.size() < before;
}

TaskToolResult task_update(const TaskUpdateRequest& request) {
  std::string id = trim_text(request.task_id);
  if (id.empty()) return task_result_error("TaskUpdate 缺少必填参数: taskId");
  try {
    TaskStore store = load(request.db_path, request.conversation_id);
    auto& tasks = store.tasks;
    AgentTask* task = find_task(tasks, id);
    if (!task) {
      UpdateMissing missing{false, id, {}, "Task not found"};
      return task_result_ok(json::encode(missing), tasks_to_json(tasks));
    }
    std::string old_status = task->status;

    if (request.status && *request.status == "deleted") {
      delete_task(tasks, id);
      save(request.db_path, request.conversation_id, request.project_id, tasks);
      UpdateDeleted deleted{true, id, {"deleted"}, std::nullopt, {old_status, "deleted"}};
      return task_result_ok(json::encode(deleted), tasks_to_json(tasks));
    }

    auto patch = parse_metadata(request.metadata);
    std::vector<std::string> fields;
    if (auto subject = trim_optional_text(request.subject); subject && *subject != task->subject) {
      task->subject = std::move(*subject);
      fields.push_back("subject");
    }
    if (auto description = trim_optional_text(request.description);
        description && *description != task->description) {
      task->description = std::move(*description);
      fields.push_back("description");
    }
    if (auto active_form = trim_optional_text(request.active_form);
        active_form && active_form != task->active_form) {
      task->active_form = std::move(active_form);
      fields.push_back("activeForm");
    }
    if (auto owner = trim_optional_text(request.owner); owner && owner != task->owner) {
      task->owner = std::move(owner);
      fields.push_back("owner");
    }
    if (auto status = trim_optional_text(request.status)) {
      static const std::set<std::string> kAllowed = {"pending", "in_progress", "completed",
                                                     "cancelled"};
      if (!kAllowed.count(*status)) return task_result_error("TaskUpdate status 非法: " + *status);
      if (*status != task->status) {
        task->status = std::move(*status);
        fields.push_back("status");
      }
    }
    if (patch) {
      task->metadata = merge_metadata(task->metadata, std::move(*patch));
      fields.push_back("metadata");
    }
    task->updated_at = util::unix_millis();
    // Linking may touch other tasks; the pointer stays valid (the list does not change size).
    bool linked = false;
    for (const auto& entry : request.add_blocks.value_or(std::vector<std::string>{}))
      linked = link_tasks(tasks, id, trim_text(entry)) || linked;
    if (linked) fields.push_back("blocks");
    linked = false;
    for (const auto& entry : request.add_blocked_by.value_or(std::vector<std::string>{}))
      linked = link_tasks(tasks, trim_text(entry), id) || linked;
    if (linked) fields.push_back("blockedBy");

    save(request.db_path, request.conversation_id, request.project_id, tasks);
    AgentTask* after = find_task(tasks, id);
    std::string new_status = after ? after->status : old_status;
    UpdateChanged changed;
    changed.task_id = id;
    changed.updated_fields = std::move(fields);
    if (new_status != old_status) changed.status_change = StatusChange{old_status, new_status};
    return task_result_ok(json::encode(changed), tasks_to_json(tasks));
  } catch (const util::Error& e) {
    return task_result_error(e.what());
  }
}

TaskLock& TaskLock::of(app::App& app) {
  return app.state_or_make<TaskLock>();
}

std::string resolve_task_db_path(app::App& app) {
  std::string data_dir = app.paths().data_dir().string();
  std::filesystem::path folder = db::database_folder(data_dir);
  app::create_private_folder(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) util::throw_os_error(ec, "无法创建数据库目录: ");
    if (!std::filesystem::is_directory(folder, ec))
      util::throw_os_error(ENOTDIR, "无法创建数据库目录: ");
  }
  return db::database_file(data_dir);
}

}  // namespace halcyra::agent_tools
