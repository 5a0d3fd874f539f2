#include "features/agent_tools/registry/tool_list.hpp"

#include <algorithm>

#include "features/agent_tools/registry/definitions.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

using json::Json;

std::optional<AgentProfileKind> agent_profile_kind_from_id(const std::string& id) {
  if (id == "coding") return AgentProfileKind::Coding;
  if (id == "diagram") return AgentProfileKind::Diagram;
  if (id == "general_chat") return AgentProfileKind::GeneralChat;
  if (id == "story") return AgentProfileKind::Story;
  if (id == "disabled") return AgentProfileKind::Disabled;
  return std::nullopt;
}

std::vector<Json> build_coding_tool_definitions() {
  std::vector<Json> list;
  list.reserve(26);
  list.push_back(read_tool_definition());
  list.push_back(write_tool_definition());
  list.push_back(delete_file_tool_definition());
  list.push_back(grep_tool_definition());
  list.push_back(glob_tool_definition());
  list.push_back(list_dir_tool_definition());
  list.push_back(edit_tool_definition());
  list.push_back(web_fetch_tool_definition());
  list.push_back(web_search_tool_definition());
  list.push_back(create_diagram_tool_definition());
  list.push_back(think_tool_definition());
  list.push_back(create_meeting_tool_definition());
  list.push_back(create_work_item_tool_definition());
  list.push_back(create_workflow_tool_definition());
  list.push_back(edit_workflow_tool_definition());
  list.push_back(read_workflow_tool_definition());
  list.push_back(bash_tool_definition());
  list.push_back(browser_tool_definition());
  list.push_back(computer_tool_definition());
  list.push_back(todo_write_tool_definition());
  list.push_back(task_create_tool_definition());
  list.push_back(task_update_tool_definition());
  list.push_back(task_get_tool_definition());
  list.push_back(task_list_tool_definition());
  list.push_back(task_output_tool_definition());
  list.push_back(task_stop_tool_definition());
  return list;
}

namespace {

std::vector<Json> diagram_tool_definitions() {
  std::vector<Json> list;
  list.push_back(read_tool_definition());
  list.push_back(write_tool_definition());
  list.push_back(grep_tool_definition());
  list.push_back(glob_tool_definition());
  list.push_back(list_dir_tool_definition());
  list.push_back(edit_tool_definition());
  list.push_back(web_fetch_tool_definition());
  list.push_back(web_search_tool_definition());
  list.push_back(create_drawio_xml_tool_definition());
  list.push_back(bash_tool_definition());
  return list;
}

}  // namespace

std::optional<std::string> tool_definition_name(const Json& definition) {
  if (!definition.is_object()) return std::nullopt;
  auto function = definition.find("function");
  if (function == definition.end() || !function->is_object()) return std::nullopt;
  auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

void collect_allowed_tool_names(const std::vector<std::string>& names,
                                std::set<std::string>& set) {
  for (const auto& name : names) {
    auto trimmed = util::trim_unicode(name);
    if (!trimmed.empty()) set.emplace(trimmed);
  }
}

std::vector<Json> retain_allowed_tools(std::vector<Json> definitions,
                                       const std::set<std::string>& set) {
  std::vector<Json> kept;
  for (auto& definition : definitions) {
    auto name = tool_definition_name(definition);
    if (name && set.count(*name)) kept.push_back(std::move(definition));
  }
  return kept;
}

bool tool_definition_name_order(const Json& a, const Json& b) {
  auto key_a = tool_definition_name(a);
  auto key_b = tool_definition_name(b);
  if (!key_b) return false;
  if (!key_a) return true;
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  return *key_a < *key_b;
}

std::vector<Json> build_agent_tool_definitions(
    AgentProfileKind profile, const std::optional<std::vector<std::string>>& allowed_tools) {
  std::vector<Json> list;
  if (profile == AgentProfileKind::Coding) list = build_coding_tool_definitions();
  if (profile == AgentProfileKind::Diagram) list = diagram_tool_definitions();
  if (allowed_tools) {
    std::set<std::string> set;
    collect_allowed_tool_names(*allowed_tools, set);
    if (set.empty()) return {};
    list = retain_allowed_tools(std::move(list), set);
  }
  std::stable_sort(list.begin(), list.end(), tool_definition_name_order);
  return list;
}

}  // namespace halcyra::agent_tools
