#include "features/rpa/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/elements.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/graph_check.hpp"
#include "features/rpa/package_files.hpp"
#include "features/rpa/pending_requests.hpp"
#include "features/rpa/revisions.hpp"
#include "features/rpa/trigger_store.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

using ipc::Call;
using json::Json;

Json get_workflow(Call& call) {
  return json::encode(rpa_get_workflow(call.app, call.args.get<std::string>("id")));
}

Json list_workflows(Call& call) { return json::encode(rpa_list_workflows(call.app)); }

Json delete_workflow(Call& call) {
  rpa_delete_workflow(call.app, call.args.get<std::string>("id"));
  return Json();
}

Json check_workflow(Call& call) {
  if (auto failure = rpa_check_workflow(call.args.get<RpaWorkflow>("workflow")))
    throw util::Error(*failure);
  return Json();
}

Json list_credentials(Call& call) { return json::encode(RpaCredentials::of(call.app).list()); }

Json set_credential(Call& call) {
  auto [name, secret] = call.args.read<std::string, std::string>("name", "secret");
  RpaCredentials::of(call.app).set(name, secret);
  return Json();
}

Json delete_credential(Call& call) {
  RpaCredentials::of(call.app).remove(call.args.get<std::string>("name"));
  return Json();
}

Json save_workflow(Call& call) {
  return json::encode(rpa_save_workflow(call.app, call.args.get<RpaWorkflow>("workflow")));
}

Json duplicate_workflow(Call& call) {
  return json::encode(rpa_duplicate_workflow(call.app, call.args.get<std::string>("id")));
}

Json list_workflow_revisions(Call& call) {
  return json::encode(rpa_list_workflow_revisions(call.app, call.args.get<std::string>("id")));
}

Json diff_workflow_revisions(Call& call) {
  auto [id, left_id, right_id] =
      call.args.read<std::string, std::string, std::string>("id", "leftId", "rightId");
  return json::encode(rpa_diff_workflow_revisions(call.app, id, left_id, right_id));
}

Json restore_workflow_revision(Call& call) {
  auto [id, revision_id] = call.args.read<std::string, std::string>("id", "revisionId");
  return json::encode(rpa_restore_workflow_revision(call.app, id, revision_id));
}

Json list_execution_history(Call& call) {
  return json::encode(ExecutionHistoryIndex::of(call.app).list(
      call.app, call.args.get<std::optional<std::string>>("workflowId")));
}

Json get_execution_log(Call& call) {
  return json::encode(rpa_get_execution_log(call.app, call.args.get<std::string>("executionId")));
}

Json list_elements(Call& call) { return json::encode(rpa_list_elements(call.app)); }

Json save_element(Call& call) {
  return json::encode(rpa_save_element(call.app, call.args.get<RpaSavedElement>("element")));
}

Json delete_element(Call& call) {
  rpa_delete_element(call.app, call.args.get<std::string>("id"));
  return Json();
}

Json read_package_file(Call& call) {
  return Json(rpa_read_package_file(call.args.get<std::string>("path")));
}

Json write_package_file(Call& call) {
  auto [path, body] = call.args.read<std::string, std::string>("path", "body");
  rpa_write_package_file(path, body);
  return Json();
}

// Proves the workflow can be read, then asks the front end to start it as a trigger would.
Json test_trigger(Call& call) {
  std::string id(util::trim_unicode(call.args.get<std::string>("workflowId")));
  if (id.empty()) throw util::Error("工作流编号为空");
  rpa_get_workflow(call.app, id);
  if (!call.app.emit("rpa:file-trigger", Json(id)))
    throw util::Error("failed to emit rpa:file-trigger");
  return Json();
}

Json get_execution_status(Call& call) { return json::encode(RpaRunState::of(call.app).status()); }

Json set_debug_breakpoint(Call& call) {
  auto [node_id, enabled] = call.args.read<std::string, bool>("nodeId", "enabled");
  RpaRunState::of(call.app).set_debug_breakpoint(node_id, enabled);
  return Json();
}

Json run_workflow(Call& call) {
  auto [id, headless] = call.args.read<std::string, bool>("id", "headless");
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.headless = headless;
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json run_workflow_from_node(Call& call) {
  auto [id, node_id] = call.args.read<std::string, std::string>("id", "nodeId");
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.start_node_id = node_id;
  rpa_check_start_node(*request.start_node_id, request.workflow.nodes);
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json debug_workflow(Call& call) {
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, call.args.get<std::string>("id"));
  request.debug = true;
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json debug_workflow_from_node(Call& call) {
  auto [id, node_id, end_node_id] =
      call.args.read<std::string, std::string, std::string>("id", "nodeId", "endNodeId");
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.start_node_id = node_id;
  request.end_node_id = end_node_id;
  request.debug = true;
  rpa_check_start_node(*request.start_node_id, request.workflow.nodes);
  rpa_check_start_node(*request.end_node_id, request.workflow.nodes);
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json stop_execution(Call& call) {
  return json::encode(RpaRunState::of(call.app).stop_execution());
}

Json debug_continue(Call& call) {
  RpaRunState::of(call.app).debug_continue();
  return Json();
}

Json debug_step(Call& call) {
  RpaRunState::of(call.app).debug_step();
  return Json();
}

Json complete_ai_request(Call& call) {
  auto [request_id, text, error] =
      call.args.read<std::string, std::optional<std::string>, std::optional<std::string>>(
          "requestId", "text", "error");
  RpaPendingRequests::of(call.app).complete(request_id, text, error);
  return Json();
}

Json delete_trigger(Call& call) {
  std::string id = call.args.get<std::string>("id");
  app::run_blocking(call.app, [&] { rpa_delete_trigger(call.app, id); });
  return Json();
}

}  // namespace

void register_rpa_commands(ipc::CommandTable& table) {
  table.bind("rpa_get_workflow", get_workflow);
  table.bind("rpa_list_workflows", list_workflows);
  table.bind("rpa_delete_workflow", delete_workflow);
  table.bind("rpa_check_workflow", check_workflow);
  table.bind("rpa_list_credentials", list_credentials);
  table.bind("rpa_set_credential", set_credential);
  table.bind("rpa_delete_credential", delete_credential);
  table.bind("rpa_save_workflow", save_workflow);
  table.bind("rpa_duplicate_workflow", duplicate_workflow);
  table.bind("rpa_list_workflow_revisions", list_workflow_revisions);
  table.bind("rpa_diff_workflow_revisions", diff_workflow_revisions);
  table.bind("rpa_restore_workflow_revision", restore_workflow_revision);
  table.bind("rpa_list_execution_history", list_execution_history);
  table.bind("rpa_get_execution_log", get_execution_log);
  table.bind("rpa_list_elements", list_elements);
  table.bind("rpa_save_element", save_element);
  table.bind("rpa_delete_element", delete_element);
  table.bind("rpa_read_package_file", read_package_file);
  table.bind("rpa_write_package_file", write_package_file);
  table.bind("rpa_test_trigger", test_trigger);
  table.bind("rpa_get_execution_status", get_execution_status);
  table.bind("rpa_set_debug_breakpoint", set_debug_breakpoint);
  table.bind("rpa_run_workflow", run_workflow);
  table.bind("rpa_run_workflow_from_node", run_workflow_from_node);
  table.bind("rpa_debug_workflow", debug_workflow);
  table.bind("rpa_debug_workflow_from_node", debug_workflow_from_node);
  table.bind("rpa_stop_execution", stop_execution);
  table.bind("rpa_debug_continue", debug_continue);
  table.bind("rpa_debug_step", debug_step);
  table.bind("rpa_complete_ai_request", complete_ai_request);
  table.bind("rpa_delete_trigger", delete_trigger);
}

}  // namespace halcyra::rpa
