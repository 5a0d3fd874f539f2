// The definitions of the agent workflow tools (CreateWorkflow, ReadWorkflow, EditWorkflow) and
// of the task-flow tools that lead planned work (Think, CreateMeeting, CreateWorkItem). The
// usage texts are the rules the model is told to follow, kept word for word.
#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

// Properties in the order given; members keep insertion order.
Json properties(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json out = Json::object();
  for (const auto& [name, schema] : entries) out[name] = schema;
  return out;
}

Json plain_string_schema() {
  return Json::object({{"type", "string"}});
}

}  // namespace

Json think_tool_definition() {
  return tool_schema_object(
      "Think",
      "Think through a task before any meeting, work item, or file change. Call this first. The "
      "thought must say how the task is split, who attends the meeting, which work items to "
      "create, and which project employee does each item.",
      tool_parameters_schema(
          properties({{"thought", string_property_schema(
                                      "How this task will be done: analysis, meeting attendees, "
                                      "work items, and the employee for each item.")}}),
          {"thought"}));
}

Json create_meeting_tool_definition() {
  Json employee_names = string_array_property_schema(
      "Names of current project members, copied exactly from the project member list. Include "
      "项目管理人员 and 研发人员.");
  Json line = Json::object();
  line["type"] = "object";
  line["properties"] =
      properties({{"speaker", plain_string_schema()}, {"content", plain_string_schema()}});
  line["required"] = Json::array({"speaker", "content"});
  line["additionalProperties"] = false;
  Json lines = Json::object();
  lines["type"] = "array";
  lines["description"] = "The meeting discussion. Each speaker must be one of employeeNames.";
  lines["items"] = std::move(line);
  return tool_schema_object(
      "CreateMeeting",
      "Opens a project meeting after Think. Creates the employee group, stores their discussion, "
      "and saves the minutes. employeeNames must be current project members and include the "
      "project manager and the engineer. At least two employees. Then create work items from the "
      "minutes. Do not write files before this.",
      tool_parameters_schema(
          properties({{"title", string_property_schema("Short meeting title for this task.")},
                      {"employeeNames", std::move(employee_names)},
                      {"lines", std::move(lines)},
                      {"minutes", string_property_schema(
                                      "The meeting minutes. List the work items and which "
                                      "employee does each one.")}}),
          {"title", "employeeNames", "lines", "minutes"}));
}

Json create_work_item_tool_definition() {
  return tool_schema_object(
      "CreateWorkItem",
      "Creates one project work item from the meeting minutes and assigns it to one project "
      "employee. Call once per item after CreateMeeting. assigneeName must be one of the meeting "
      "employees. Execute that employee's work only after the work item exists.",
      tool_parameters_schema(
          properties(
              {{"subject", string_property_schema("Work item title.")},
               {"description",
                string_property_schema("What this employee will do, taken from the minutes.")},
               {"assigneeName", string_property_schema("Project employee who will do this item. "
                                                       "Copy the name from the meeting "
                                                       "employees.")}}),
          {"subject", "description", "assigneeName"}));
}

Json create_workflow_tool_definition() {
  return tool_schema_object(
      "CreateWorkflow",
      "Creates an agent workflow and opens it on the right canvas.\n"
      "\n"
      "Usage:\n"
      "- Provide a workflow name. It is saved on the current project and listed only under that "
      "project's Workflows.\n"
      "- A new workflow starts with a Start card connected to an End card.\n"
      "- Use this only when the user explicitly asks for a workflow canvas. A normal task starts "
      "with Think, then CreateMeeting, then CreateWorkItem. Do not write a workflow JSON file with "
      "Write.\n"
      "- Returns workflowId, name, and nodeCount. Call ReadWorkflow with that workflowId to "
      "inspect it.\n"
      "- If this project already has that name, a numeric suffix is added. Other projects keep "
      "their own workflows.",
      tool_parameters_schema(
          properties({{"name", string_property_schema(
                                   "Workflow name, required, at most 80 characters.")}}),
          {"name"}));
}

Json edit_workflow_tool_definition() {
  return tool_schema_object(
      "EditWorkflow",
      "Adds or removes an employee step on an agent workflow.\n"
      "\n"
      "Usage:\n"
      "- CreateWorkflow only makes Start connected to End. Add a project employee only when the "
      "user asked to edit the workflow canvas. A normal task uses CreateMeeting and "
      "CreateWorkItem instead.\n"
      "- operation \"add\" requires workflowId and employeeName. The name must match a member of "
      "the current project. Do not use marketplace employees or company-wide employees who are "
      "not on this project.\n"
      "- agentName is optional. Omit it to attach the default agent's current tools. If "
      "provided, it must match an existing agent.\n"
      "- The step is inserted immediately before End. The same employee cannot be added twice.\n"
      "- operation \"remove\" requires workflowId and stepId. stepId is the employee node's id "
      "from ReadWorkflow. Start and End cannot be removed.\n"
      "- Returns workflowId. The workflow opens on the right canvas.",
      tool_parameters_schema(
          properties(
              {{"workflowId",
                string_property_schema("Workflow id from CreateWorkflow or ReadWorkflow.")},
               {"operation", enum_property_schema({"add", "remove"},
                                                  "add places an employee before End. remove "
                                                  "takes an employee step off the chain.")},
               {"employeeName",
                string_property_schema("Name of a member on the current project. Required for "
                                       "add. Not a marketplace or company-wide employee.")},
               {"agentName", string_property_schema("Existing agent name whose tools this step "
                                                    "uses. Omit to use the default agent.")},
               {"stepId", string_property_schema(
                              "Employee node id from ReadWorkflow. Required for remove.")}}),
          {"workflowId", "operation"}));
}

Json read_workflow_tool_definition() {
  return tool_schema_object(
      "ReadWorkflow",
      "Reads agent workflows shown in the agent sidebar.\n"
      "\n"
      "Usage:\n"
      "- Omit workflowId to list the current project's workflows with id, name, node count, and "
      "updated time.\n"
      "- Provide workflowId to return that workflow's nodes and edges for the right canvas.\n"
      "- Call this before relying on the contents of an existing workflow. Do not guess nodes or "
      "edges.\n"
      "- If the workflow id does not exist, the tool fails instead of inventing a workflow.",
      tool_parameters_schema(
          properties({{"workflowId",
                       string_property_schema("Workflow id returned by CreateWorkflow or by "
                                              "listing. Omit it to list saved workflows.")}}),
          {}));
}

}  // namespace halcyra::agent_tools
