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

Json get_workflow(Call& call, const std::string& id) {
  return json::encode(rpa_get_workflow(call.app, id));
}

Json list_workflows(Call& call) { return json::encode(rpa_list_workflows(call.app)); }

Json delete_workflow(Call& call, const std::string& id) {
  rpa_delete_workflow(call.app, id);
  return Json();
}

Json check_workflow(Call&, const RpaWorkflow& workflow) {
  if (auto failure = rpa_check_workflow(workflow)) throw util::Error(*failure);
  return Json();
}

Json list_credentials(Call& call) { return json::encode(RpaCredentials::of(call.app).list()); }

Json set_credential(Call& call, const std::string& name, const std::string& secret) {
  RpaCredentials::of(call.app).set(name, secret);
  return Json();
}

Json delete_credential(Call& call, const std::string& name) {
  RpaCredentials::of(call.app).remove(name);
  return Json();
}

Json save_workflow(Call& call, const RpaWorkflow& workflow) {
  return json::encode(rpa_save_workflow(call.app, workflow));
}

Json duplicate_workflow(Call& call, const std::string& id) {
  return json::encode(rpa_duplicate_workflow(call.app, id));
}

Json list_workflow_revisions(Call& call, const std::string& id) {
  return json::encode(rpa_list_workflow_revisions(call.app, id));
}

Json diff_workflow_revisions(Call& call, const std::string& id, const std::string& left_id,
                             const std::string& right_id) {
  return json::encode(rpa_diff_workflow_revisions(call.app, id, left_id, right_id));
}

Json restore_workflow_revision(Call& call, const std::string& id,
                               const std::string& revision_id) {
  return json::encode(rpa_restore_workflow_revision(call.app, id, revision_id));
}

Json list_execution_history(Call& call, const std::optional<std::string>& workflow_id) {
  return json::encode(ExecutionHistoryIndex::of(call.app).list(call.app, workflow_id));
}

Json get_execution_log(Call& call, const std::string& execution_id) {
  return json::encode(rpa_get_execution_log(call.app, execution_id));
}

Json list_elements(Call& call) { return json::encode(rpa_list_elements(call.app)); }

Json save_element(Call& call, const RpaSavedElement& element) {
  return json::encode(rpa_save_element(call.app, element));
}

Json delete_element(Call& call, const std::string& id) {
  rpa_delete_element(call.app, id);
  return Json();
}

Json read_package_file(Call&, const std::string& path) {
  return Json(rpa_read_package_file(path));
}

Json write_package_file(Call&, const std::string& path, const std::string& body) {
  rpa_write_package_file(path, body);
  return Json();
}

// Proves the workflow can be read, then asks the front end to start it as a trigger would.
Json test_trigger(Call& call, const std::string& workflow_id) {
  std::string id(util::trim_unicode(workflow_id));
  if (id.empty()) throw util::Error("工作流编号为空");
  rpa_get_workflow(call.app, id);
  if (!call.app.emit("rpa:file-trigger", Json(id)))
    throw util::Error("failed to emit rpa:file-trigger");
  return Json();
}

Json get_execution_status(Call& call) { return json::encode(RpaRunState::of(call.app).status()); }

Json set_debug_breakpoint(Call& call, const std::string& node_id, bool enabled) {
  RpaRunState::of(call.app).set_debug_breakpoint(node_id, enabled);
  return Json();
}

Json run_workflow(Call& call, const std::string& id, bool headless) {
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.headless = headless;
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json run_workflow_from_node(Call& call, const std::string& id, const std::string& node_id) {
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.start_node_id = node_id;
  rpa_check_start_node(*request.start_node_id, request.workflow.nodes);
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json debug_workflow(Call& call, const std::string& id) {
  RpaRunRequest request;
  request.workflow = rpa_get_workflow(call.app, id);
  request.debug = true;
  return json::encode(rpa_start_run(call.app, std::move(request)));
}

Json debug_workflow_from_node(Call& call, const std::string& id, const std::string& node_id,
                              const std::string& end_node_id) {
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

Json complete_ai_request(Call& call, const std::string& request_id,
                         const std::optional<std::string>& text,
                         const std::optional<std::string>& error) {
  RpaPendingRequests::of(call.app).complete(request_id, text, error);
  return Json();
}

Json delete_trigger(Call& call, const std::string& id) {
  app::run_blocking(call.app, [&] { rpa_delete_trigger(call.app, id); });
  return Json();
}

}  // namespace

void register_rpa_commands(ipc::CommandTable& table) {
  using ipc::reads;
  using Text = std::string;
  table.bind("rpa_get_workflow", reads<Text>("id"), get_workflow);
  table.bind("rpa_list_workflows", reads<>(), list_workflows);
  table.bind("rpa_delete_workflow", reads<Text>("id"), delete_workflow);
  table.bind("rpa_check_workflow", reads<RpaWorkflow>("workflow"), check_workflow);
  table.bind("rpa_list_credentials", reads<>(), list_credentials);
  table.bind("rpa_set_credential", reads<Text, Text>("name", "secret"), set_credential);
  table.bind("rpa_delete_credential", reads<Text>("name"), delete_credential);
  table.bind("rpa_save_workflow", reads<RpaWorkflow>("workflow"), save_workflow);
  table.bind("rpa_duplicate_workflow", reads<Text>("id"), duplicate_workflow);
  table.bind("rpa_list_workflow_revisions", reads<Text>("id"), list_workflow_revisions);
  table.bind("rpa_diff_workflow_revisions",
             reads<Text, Text, Text>("id", "leftId", "rightId"), diff_workflow_revisions);
  table.bind("rpa_restore_workflow_revision", reads<Text, Text>("id", "revisionId"),
             restore_workflow_revision);
  table.bind("rpa_list_execution_history", reads<std::optional<Text>>("workflowId"),
             list_execution_history);
  table.bind("rpa_get_execution_log", reads<Text>("executionId"), get_execution_log);
  table.bind("rpa_list_elements", reads<>(), list_elements);
  table.bind("rpa_save_element", reads<RpaSavedElement>("element"), save_element);
  table.bind("rpa_delete_element", reads<Text>("id"), delete_element);
  table.bind("rpa_read_package_file", reads<ipc::Path>("path"), read_package_file);
  table.bind("rpa_write_package_file", reads<ipc::Path, Text>("path", "body"), write_package_file);
  table.bind("rpa_test_trigger", reads<Text>("workflowId"), test_trigger);
  table.bind("rpa_get_execution_status", reads<>(), get_execution_status);
  table.bind("rpa_set_debug_breakpoint", reads<Text, bool>("nodeId", "enabled"),
             set_debug_breakpoint);
  table.bind("rpa_run_workflow", reads<Text, bool>("id", "headless"), run_workflow);
  table.bind("rpa_run_workflow_from_node", reads<Text, Text>("id", "nodeId"),
             run_workflow_from_node);
  table.bind("rpa_debug_workflow", reads<Text>("id"), debug_workflow);
  table.bind("rpa_debug_workflow_from_node",
             reads<Text, Text, Text>("id", "nodeId", "endNodeId"), debug_workflow_from_node);
  table.bind("rpa_stop_execution", reads<>(), stop_execution);
  table.bind("rpa_debug_continue", reads<>(), debug_continue);
  table.bind("rpa_debug_step", reads<>(), debug_step);
  table.bind("rpa_complete_ai_request",
             reads<Text, std::optional<Text>, std::optional<Text>>("requestId", "text", "error"),
             complete_ai_request);
  table.bind("rpa_delete_trigger", reads<Text>("id"), delete_trigger);
}

}  // namespace halcyra::rpa
