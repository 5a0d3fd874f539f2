// The six task operations behind the agent's Task tools. Each takes its request with the
// database path already in dbPath, loads the conversation's list, works on it, saves it when
// it changed and answers a TaskToolResult; every failure is inside the result. Callers run
// them as blocking work while holding TaskLock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "features/agent_tools/task_records.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::agent_tools {

TaskToolResult task_create(const TaskCreateRequest& request);
TaskToolResult task_get(const TaskGetRequest& request);
TaskToolResult task_list(const TaskListRequest& request);
TaskToolResult task_output(const TaskOutputRequest& request);
TaskToolResult task_stop(const TaskStopRequest& request);
TaskToolResult task_update(const TaskUpdateRequest& request);

// Records blocker -> blocked on both tasks; false when either id is missing or they are the
// same task.
bool link_tasks(std::vector<AgentTask>& tasks, std::string_view blocker, std::string_view blocked);
// Removes the task and every reference to it; true when the list became shorter.
bool delete_task(std::vector<AgentTask>& tasks, std::string_view task_id);

// The one lock all task operations of the process run under, one at a time.
class TaskLock {
 public:
  static TaskLock& of(app::App& app);
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
};

// "DATA/database/Halcyra.db", the folder made when missing. Throws util::Error
// ("无法创建数据库目录: …").
std::string resolve_task_db_path(app::App& app);

}  // namespace halcyra::agent_tools
