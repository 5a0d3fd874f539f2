// Placeholder definitions of the workflow and planning tools: their names and a one-line
// usage text with no parameters, until the workflow tools define their inputs.
#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

Json bare_definition(const char* name, const char* usage) {
  return tool_schema_object(name, usage, tool_parameters_schema(Json::object(), {}));
}

}  // namespace

Json think_tool_definition() {
  return bare_definition("Think", "Use this tool to think through a problem step by step.");
}

Json create_meeting_tool_definition() {
  return bare_definition("CreateMeeting", "Creates a meeting in the project planner.");
}

Json create_work_item_tool_definition() {
  return bare_definition("CreateWorkItem", "Creates a work item in the project planner.");
}

Json create_workflow_tool_definition() {
  return bare_definition("CreateWorkflow", "Creates an agent workflow.");
}

Json edit_workflow_tool_definition() {
  return bare_definition("EditWorkflow", "Edits an agent workflow.");
}

Json read_workflow_tool_definition() {
  return bare_definition("ReadWorkflow", "Reads an agent workflow.");
}

}  // namespace halcyra::agent_tools
