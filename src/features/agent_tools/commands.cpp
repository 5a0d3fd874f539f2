#include "features/agent_tools/commands.hpp"

#include "features/agent_tools/delete_tool.hpp"
#include "features/agent_tools/diagram.hpp"
#include "features/agent_tools/drawio.hpp"
#include "features/agent_tools/edit_tool.hpp"
#include "features/agent_tools/glob_tool.hpp"
#include "features/agent_tools/grep_tool.hpp"
#include "features/agent_tools/list_dir_tool.hpp"
#include "features/agent_tools/read_tool.hpp"
#include "features/agent_tools/task_operations.hpp"
#include "features/agent_tools/tool_call_data.hpp"
#include "features/agent_tools/web_fetch.hpp"
#include "features/agent_tools/web_search.hpp"
#include "features/agent_tools/workflow_operations.hpp"
#include "features/agent_tools/write_tool.hpp"
#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "app/resource_dir.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "features/search/ripgrep.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"

namespace halcyra::agent_tools {

namespace {

using ipc::Call;
using json::Json;
using OptInt = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

constexpr const char* kQueryFailedPrefix = "查询失败，失败原因: ";

// Each tool's whole work runs once as blocking work; a task that fails answers the tool's
// failure form with the runtime's text behind the prefix.

Json agent_read_file_command(Call& call, const std::string& file_path, OptInt offset, OptInt limit,
                             const OptText& pages) {
  auto& states = ReadStateMap::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app,
      [&] { return agent_tools::agent_read_file(states, file_path, offset, limit, pages); },
      [](const std::string& text) { return read_result_error(kQueryFailedPrefix + text); }));
}

Json agent_write(Call& call, const AgentWriteRequest& request) {
  auto& states = ReadStateMap::of(call.app);
  auto& locks = FileWriteLocks::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app, [&] { return write_tool_core(states, locks, request); },
      [](const std::string& text) {
        AgentWriteResult result;
        result.message = "Write失败，失败原因: " + text;
        return result;
      }));
}

Json agent_edit(Call& call, const AgentEditRequest& request) {
  auto& states = ReadStateMap::of(call.app);
  auto& locks = FileWriteLocks::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app, [&] { return agent_edit_core(states, locks, request); },
      [](const std::string& text) { return edit_failure(kQueryFailedPrefix + text); }));
}

Json agent_list_dir(Call& call, const std::string& project_path, const OptText& file_path) {
  return json::encode(app::run_blocking_or(
      call.app, [&] { return list_dir_core(project_path, file_path); },
      [](const std::string& text) {
        return ListDirResult{false, kQueryFailedPrefix + text, ""};
      }));
}

Json agent_delete_file(Call& call, const std::string& file_path, const OptText& project_path) {
  return json::encode(app::run_blocking_or(
      call.app, [&] { return delete_agent_file(file_path, project_path); },
      [](const std::string& text) {
        return AgentDeleteFileResult{false, "", "DeleteFile失败，失败原因: " + text};
      }));
}

// The application's resource folder, where the packaged ripgrep lies.
std::optional<std::string> resource_dir(app::App& app) {
  return app::resolve_resource_dir(app);
}

constexpr const char* kNoResourceDir = "获取应用资源目录失败: 资源目录不可用";

// "resourcesPath" is read (so an ill-typed one is refused) and replaced by the application's own.
Json agent_glob(Call& call, const std::string& pattern, const std::string& search_path,
                const OptText& cwd, const OptText& cancel_key, const OptText&, OptText module_dir,
                OptText platform, OptText arch) {
  search::RipgrepRuntimePaths location;
  location.module_dir = std::move(module_dir);
  location.platform = std::move(platform);
  location.arch = std::move(arch);
  location.resources_path = resource_dir(call.app);
  if (!location.resources_path)
    return json::encode(glob_failure(std::string(kQueryFailedPrefix) + kNoResourceDir));
  auto& searches = GlobSearches::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app,
      [&] {
        return glob_search_core(searches, pattern, search_path, cwd, cancel_key, location,
                                ipc::caller_gone(call));
      },
      [](const std::string& text) { return glob_failure(kQueryFailedPrefix + text); }));
}

Json agent_glob_cancel(Call& call, const std::string& key) {
  return GlobSearches::of(call.app).cancel(key);
}

Json agent_grep(Call& call, AgentGrepRequest request) {
  request.resources_path = resource_dir(call.app);
  if (!request.resources_path)
    return json::encode(grep_failure(std::string(kQueryFailedPrefix) + kNoResourceDir));
  auto& states = ReadStateMap::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app,
      [&] {
        platform::StopFd stop(ipc::caller_gone(call));
        return grep_search(states, request, stop.get());
      },
      [](const std::string& text) { return grep_failure(kQueryFailedPrefix + text); }));
}

// The task commands: the request's dbPath becomes the application database's path, then the
// operation runs as blocking work under the one task lock. A task that fails answers
// "内部错误: " and the runtime's text.
template <class Request, auto Operation>
Json task_command(Call& call, Request request) {
  try {
    request.db_path = resolve_task_db_path(call.app);
  } catch (const util::Error& e) {
    return json::encode(task_result_error(e.what()));
  }
  auto& lock = TaskLock::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app,
      [&] {
        auto held = lock.hold();
        return Operation(request);
      },
      [](const std::string& text) { return task_result_error("内部错误: " + text); }));
}

// The workflow commands are synchronous: their small file work runs on the event loop.
Json agent_read_workflow_command(Call& call, const AgentReadWorkflowRequest& request) {
  return app::json_success_message_data(agent_read_workflow(call.app, request));
}

Json agent_create_workflow_command(Call& call, const AgentCreateWorkflowRequest& request) {
  return app::json_success_message_data(agent_create_workflow(call.app, request));
}

Json agent_edit_workflow_command(Call& call, const AgentEditWorkflowRequest& request) {
  return app::json_success_message_data(agent_edit_workflow(call.app, request));
}

// The web, diagram and tool-call record commands. Network and renderer work runs as
// blocking work.

// Answers the reply as JSON text (a string), as the front end reads it.
Json agent_web_search(Call& call, const AgentWebSearchRequest& request) {
  WebSearchResponse response = app::run_blocking(call.app, [&] { return run_web_search(request); });
  return Json(json::dump(json::encode(response)));
}

Json agent_web_fetch(Call& call, const std::string& url) {
  auto& cache = WebPageCache::of(call.app);
  // The caller's leaving ends the request (the bridge's watch of its connection).
  std::stop_token gone = ipc::caller_gone(call);
  return json::encode(app::run_blocking_or(
      call.app, [&] { return web_fetch(cache, url, gone); },
      [](const std::string& text) {
        return WebFetchResult{false, kQueryFailedPrefix + text, "", false};
      }));
}

Json agent_create_diagram(Call& call, const AgentCreateDiagramRequest& request) {
  return json::encode(app::run_blocking_or(
      call.app, [&] { return create_diagram(request); },
      [](const std::string& text) { return diagram_fallback(text); }));
}

Json agent_create_drawio_mxfile_xml(Call&, const AgentCreateDrawioMxfileXmlRequest& request) {
  return json::encode(create_drawio_mxfile_xml(request));
}

Json agent_bash_build_tool_call_data(Call&, const AgentBashBuildToolCallDataRequest& request) {
  return json::encode(build_bash_tool_call_data(request));
}

Json agent_browser_build_tool_call_data(Call&,
                                        const AgentBrowserBuildToolCallDataRequest& request) {
  return json::encode(build_browser_tool_call_data(request));
}

}  // namespace

void register_agent_tools_commands(ipc::CommandTable& table) {
  table.bind("agentReadFile",
             ipc::reads<ipc::Path, OptInt, OptInt, OptText>("filePath", "offset", "limit", "pages"),
             agent_read_file_command);
  table.bind("agentWrite", ipc::reads<AgentWriteRequest>("req"), agent_write);
  table.bind("agentEdit", ipc::reads<AgentEditRequest>("req"), agent_edit);
  table.bind("agentListDir",
             ipc::reads<ipc::Path, std::optional<ipc::Path>>("projectPath", "filePath"),
             agent_list_dir);
  table.bind("agentDeleteFile",
             ipc::reads<ipc::Path, std::optional<ipc::Path>>("filePath", "projectPath"),
             agent_delete_file);
  table.bind("agentGlob",
             ipc::reads<std::string, ipc::Path, std::optional<ipc::Path>, OptText,
                        std::optional<ipc::Path>, std::optional<ipc::Path>, OptText, OptText>(
                 "pattern", "searchPath", "cwd", "cancelKey", "resourcesPath", "moduleDir",
                 "platform", "arch"),
             agent_glob);
  table.bind("agentGlobCancel", ipc::reads<std::string>("cancelKey"), agent_glob_cancel);
  table.bind("agentGrep", ipc::reads<AgentGrepRequest>("req"), agent_grep);
  table.bind("agentTaskCreate", ipc::reads<TaskCreateRequest>("req"),
             task_command<TaskCreateRequest, task_create>);
  table.bind("agentTaskUpdate", ipc::reads<TaskUpdateRequest>("req"),
             task_command<TaskUpdateRequest, task_update>);
  table.bind("agentTaskGet", ipc::reads<TaskGetRequest>("req"),
             task_command<TaskGetRequest, task_get>);
  table.bind("agentTaskList", ipc::reads<TaskListRequest>("req"),
             task_command<TaskListRequest, task_list>);
  table.bind("agentTaskOutput", ipc::reads<TaskOutputRequest>("req"),
             task_command<TaskOutputRequest, task_output>);
  table.bind("agentTaskStop", ipc::reads<TaskStopRequest>("req"),
             task_command<TaskStopRequest, task_stop>);
  table.bind("agentReadWorkflow", ipc::reads<AgentReadWorkflowRequest>("req"),
             agent_read_workflow_command);
  table.bind("agentCreateWorkflow", ipc::reads<AgentCreateWorkflowRequest>("req"),
             agent_create_workflow_command);
  table.bind("agentEditWorkflow", ipc::reads<AgentEditWorkflowRequest>("req"),
             agent_edit_workflow_command);
  table.bind("agentWebSearch", ipc::reads<AgentWebSearchRequest>("req"), agent_web_search);
  table.bind("agentWebFetch", ipc::reads<std::string>("url"), agent_web_fetch);
  table.bind("agentCreateDiagram", ipc::reads<AgentCreateDiagramRequest>("req"),
             agent_create_diagram);
  table.bind("agentCreateDrawioMxfileXml", ipc::reads<AgentCreateDrawioMxfileXmlRequest>("req"),
             agent_create_drawio_mxfile_xml);
  table.bind("agentBashBuildToolCallData", ipc::reads<AgentBashBuildToolCallDataRequest>("req"),
             agent_bash_build_tool_call_data);
  table.bind("agentBrowserBuildToolCallData",
             ipc::reads<AgentBrowserBuildToolCallDataRequest>("req"),
             agent_browser_build_tool_call_data);
}

}  // namespace halcyra::agent_tools
