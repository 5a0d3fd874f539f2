// The agent workflow commands' bodies: create (a Start card joined to an End card under a
// name unique within the project), read one or list all, and edit (add or remove a project
// employee, record a think/meeting/work-item step, move a card). Every failure is answered
// inside the {success, message, data} reply; a successful write emits
// "agent:workflow-changed" with the workflow's id.
#pragma once

#include <string>
#include <vector>

#include "app/envelopes.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::agent_tools {

struct AgentReadWorkflowRequest {
  std::string workflow_id;
};

struct AgentCreateWorkflowRequest {
  std::string name;
  std::string project_id;
};

struct AgentEditWorkflowRequest {
  std::string workflow_id;
  std::string operation;  // "add", "remove", "record" or "move"
  std::string employee_id;
  std::string employee_name;
  std::string agent_id;
  std::string agent_name;
  std::vector<std::string> tools;
  std::string step_id;
  std::string step_kind;
  std::string title;
  std::string detail;
  std::string badge;
  double x = 0;
  double y = 0;
};

struct WorkflowChangedPayload {
  std::string id;
};

app::MessageDataReply agent_read_workflow(app::App& app, const AgentReadWorkflowRequest& request);
app::MessageDataReply agent_create_workflow(app::App& app,
                                            const AgentCreateWorkflowRequest& request);
app::MessageDataReply agent_edit_workflow(app::App& app, const AgentEditWorkflowRequest& request);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentReadWorkflowRequest, "AgentReadWorkflowRequest",
               field("workflowId", &T::workflow_id, kDefault));

HALCYRA_RECORD(halcyra::agent_tools::AgentCreateWorkflowRequest, "AgentCreateWorkflowRequest",
               field("name", &T::name), field("projectId", &T::project_id, kDefault));

HALCYRA_RECORD(halcyra::agent_tools::AgentEditWorkflowRequest, "AgentEditWorkflowRequest",
               field("workflowId", &T::workflow_id), field("operation", &T::operation),
               field("employeeId", &T::employee_id, kDefault),
               field("employeeName", &T::employee_name, kDefault),
               field("agentId", &T::agent_id, kDefault),
               field("agentName", &T::agent_name, kDefault), field("tools", &T::tools, kDefault),
               field("stepId", &T::step_id, kDefault), field("stepKind", &T::step_kind, kDefault),
               field("title", &T::title, kDefault), field("detail", &T::detail, kDefault),
               field("badge", &T::badge, kDefault), field("x", &T::x, kDefault),
               field("y", &T::y, kDefault));

HALCYRA_RECORD(halcyra::agent_tools::WorkflowChangedPayload, "WorkflowChangedPayload",
               field("id", &T::id));
