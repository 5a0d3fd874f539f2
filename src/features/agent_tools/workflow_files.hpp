// Agent workflows: small graphs of cards (Start, recorded steps, project employees, End) that
// the agent creates and edits, one indented JSON file per workflow in "agent-workflows" under
// the data folder, named by the workflow's id. Failures throw util::Error with the text the
// workflow commands answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct FlowNode {
  std::string id;
  std::string kind;  // "start", "end", "employee", "think", "meeting", "work_item", or any text
  std::string title;
  std::string badge;
  std::string detail;
  double x = 0;
  double y = 0;
  std::string employee_id;
  std::string agent_id;
  std::vector<std::string> tools;
};

struct FlowEdge {
  std::string id;
  std::string source;
  std::string target;
};

struct AgentFlow {
  std::string id;
  std::string name;
  std::string project_id;
  std::string updated_at;  // RFC 3339 UTC with "+00:00", stamped by every write
  std::vector<FlowNode> nodes;
  std::vector<FlowEdge> edges;
};

// One entry of the listing.
struct WorkflowSummary {
  std::string id;
  std::string name;
  std::string project_id;
  std::string updated_at;
  std::size_t node_count = 0;
};

// 8 to 80 bytes of ASCII letters, digits, "-" and "_"; else "工作流 ID 不合法".
void validate_workflow_id(std::string_view id);

// "DATA/agent-workflows", created when missing.
std::filesystem::path agent_workflows_dir(const std::filesystem::path& data_dir);
// The id's file in that folder (the id is checked first).
std::filesystem::path workflow_file_path(const std::filesystem::path& data_dir,
                                         std::string_view id);

AgentFlow parse_workflow_file(const std::filesystem::path& path);
AgentFlow workflow_file_read(const std::filesystem::path& data_dir, std::string_view id);
// Every stored workflow of every project, newest updatedAt first (a stable sort); one
// unreadable file fails the whole listing.
std::vector<WorkflowSummary> workflow_file_read_all(const std::filesystem::path& data_dir);

// Checks the id and the name (trimmed, 1 to 80 characters), stamps updatedAt and replaces the
// file atomically. Returns the document as written.
AgentFlow workflow_file_write(const std::filesystem::path& data_dir, AgentFlow document);

// The indented file form: two blanks per level, [] for empty arrays, 96.0 for integral numbers.
std::string workflow_json_pretty(const AgentFlow& document);
json::Json agent_flow_json(const AgentFlow& document);

// The first count characters (Unicode scalar values) of text, and its character count.
std::string first_chars(std::string_view text, std::size_t count);
std::size_t char_count(std::string_view text);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::FlowNode, "FlowNode", field("id", &T::id),
               field("kind", &T::kind), field("title", &T::title), field("badge", &T::badge),
               field("detail", &T::detail), field("x", &T::x), field("y", &T::y),
               field("employeeId", &T::employee_id, kDefault),
               field("agentId", &T::agent_id, kDefault), field("tools", &T::tools, kDefault));

HALCYRA_RECORD(halcyra::agent_tools::FlowEdge, "FlowEdge", field("id", &T::id),
               field("source", &T::source), field("target", &T::target));

HALCYRA_RECORD(halcyra::agent_tools::AgentFlow, "AgentFlow", field("id", &T::id),
               field("name", &T::name), field("projectId", &T::project_id, kDefault),
               field("updatedAt", &T::updated_at), field("nodes", &T::nodes),
               field("edges", &T::edges));
