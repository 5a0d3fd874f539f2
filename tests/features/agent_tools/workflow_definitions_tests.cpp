// The task-flow and agent-workflow tool definitions as the model receives them, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "features/agent_tools/registry/definitions.hpp"

namespace halcyra::agent_tools {
namespace {

const std::string kSchemaTail =
    R"(,"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"}}})";

std::string head(const std::string& name, const std::string& description) {
  return R"({"type":"function","function":{"name":")" + name + R"(","description":")" +
         description + R"(","parameters":{"type":"object","properties":)";
}

std::string string_property(const std::string& description) {
  return R"({"type":"string","description":")" + description + "\"}";
}

TEST(WorkflowToolDefinitions, TaskFlowToolsSerialiseExactly) {
  EXPECT_EQ(json::dump(think_tool_definition()),
            head("Think",
                 "Think through a task before any meeting, work item, or file change. Call this "
                 "first. The thought must say how the task is split, who attends the meeting, "
                 "which work items to create, and which project employee does each item.") +
                R"({"thought":)" +
                string_property("How this task will be done: analysis, meeting attendees, work "
                                "items, and the employee for each item.") +
                R"(},"required":["thought"])" + kSchemaTail);

  EXPECT_EQ(
      json::dump(create_meeting_tool_definition()),
      head("CreateMeeting",
           "Opens a project meeting after Think. Creates the employee group, stores their "
           "discussion, and saves the minutes. employeeNames must be current project members and "
           "include the project manager and the engineer. At least two employees. Then create "
           "work items from the minutes. Do not write files before this.") +
          R"({"title":)" + string_property("Short meeting title for this task.") +
          R"(,"employeeNames":{"type":"array","items":{"type":"string"},"description":)"
          R"("Names of current project members, copied exactly from the project member list. )"
          R"(Include 项目管理人员 and 研发人员."})"
          R"(,"lines":{"type":"array","description":"The meeting discussion. Each speaker must )"
          R"(be one of employeeNames.","items":{"type":"object","properties":{"speaker":)"
          R"({"type":"string"},"content":{"type":"string"}},"required":["speaker","content"],)"
          R"("additionalProperties":false}})"
          R"(,"minutes":)" +
          string_property("The meeting minutes. List the work items and which employee does each "
                          "one.") +
          R"(},"required":["title","employeeNames","lines","minutes"])" + kSchemaTail);

  EXPECT_EQ(json::dump(create_work_item_tool_definition()),
            head("CreateWorkItem",
                 "Creates one project work item from the meeting minutes and assigns it to one "
                 "project employee. Call once per item after CreateMeeting. assigneeName must be "
                 "one of the meeting employees. Execute that employee's work only after the work "
                 "item exists.") +
                R"({"subject":)" + string_property("Work item title.") + R"(,"description":)" +
                string_property("What this employee will do, taken from the minutes.") +
                R"(,"assigneeName":)" +
                string_property("Project employee who will do this item. Copy the name from the "
                                "meeting employees.") +
                R"(},"required":["subject","description","assigneeName"])" + kSchemaTail);
}

std::string usage_of(const json::Json& definition) {
  return definition["function"]["description"].get<std::string>();
}

TEST(WorkflowToolDefinitions, WorkflowToolsSerialiseExactly) {
  auto create = create_workflow_tool_definition();
  auto read = read_workflow_tool_definition();
  auto edit = edit_workflow_tool_definition();
  EXPECT_EQ(usage_of(create).size(), 640u);
  EXPECT_EQ(usage_of(read).size(), 427u);
  EXPECT_EQ(usage_of(edit).size(), 861u);
  EXPECT_EQ(usage_of(create).substr(0, 68),
            "Creates an agent workflow and opens it on the right canvas.\n\nUsage:\n");
  EXPECT_NE(usage_of(edit).find("- operation \"add\" requires workflowId and employeeName."),
            std::string::npos);
  EXPECT_EQ(usage_of(read).back(), '.');  // no line feed after the last line

  auto escaped = [](const std::string& text) { return json::dump(json::Json(text)); };
  EXPECT_EQ(json::dump(create),
            R"({"type":"function","function":{"name":"CreateWorkflow","description":)" +
                escaped(usage_of(create)) +
                R"(,"parameters":{"type":"object","properties":{"name":)" +
                string_property("Workflow name, required, at most 80 characters.") +
                R"(},"required":["name"])" + kSchemaTail);
  EXPECT_EQ(json::dump(read),
            R"({"type":"function","function":{"name":"ReadWorkflow","description":)" +
                escaped(usage_of(read)) +
                R"(,"parameters":{"type":"object","properties":{"workflowId":)" +
                string_property("Workflow id returned by CreateWorkflow or by listing. Omit it to "
                                "list saved workflows.") +
                R"(},"required":[])" + kSchemaTail);
  EXPECT_EQ(json::dump(edit),
            R"({"type":"function","function":{"name":"EditWorkflow","description":)" +
                escaped(usage_of(edit)) +
                R"(,"parameters":{"type":"object","properties":{"workflowId":)" +
                string_property("Workflow id from CreateWorkflow or ReadWorkflow.") +
                R"(,"operation":{"type":"string","enum":["add","remove"],"description":"add )"
                R"(places an employee before End. remove takes an employee step off the chain."})"
                R"(,"employeeName":)" +
                string_property("Name of a member on the current project. Required for add. Not a "
                                "marketplace or company-wide employee.") +
                R"(,"agentName":)" +
                string_property("Existing agent name whose tools this step uses. Omit to use the "
                                "default agent.") +
                R"(,"stepId":)" +
                string_property("Employee node id from ReadWorkflow. Required for remove.") +
                R"(},"required":["workflowId","operation"])" + kSchemaTail);
}

}  // namespace
}  // namespace halcyra::agent_tools
