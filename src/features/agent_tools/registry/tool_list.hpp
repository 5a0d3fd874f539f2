// The tool list of an agent turn: the set of the turn's profile, filtered by the turn's
// allowed names and ordered by name. The turn preparation calls build_agent_tool_definitions;
// every call builds the definitions anew, so calls with equal inputs give equal lists.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::agent_tools {

// The kind of a resolved agent profile, in declaration order; the profile ids are
// "coding", "diagram", "general_chat", "story" and "disabled".
enum class AgentProfileKind { Coding, Diagram, GeneralChat, Story, Disabled };

// The kind named by a profile id, none for an unknown id.
std::optional<AgentProfileKind> agent_profile_kind_from_id(const std::string& id);

// The profile's tools (coding: 26, diagram: 10, the others none). With allowed names present,
// only tools named there (trimmed, blank entries skipped, case-sensitive) stay; a present list
// without a usable name gives no tools. Sorted stably by name bytes.
std::vector<json::Json> build_agent_tool_definitions(
    AgentProfileKind profile, const std::optional<std::vector<std::string>>& allowed_tools);

// The 26 definitions of the coding set in assembly order.
std::vector<json::Json> build_coding_tool_definitions();

void collect_allowed_tool_names(const std::vector<std::string>& names, std::set<std::string>& set);
std::vector<json::Json> retain_allowed_tools(std::vector<json::Json> definitions,
                                             const std::set<std::string>& set);
// Whether a orders before b: no string name first, then name bytes ascending.
bool tool_definition_name_order(const json::Json& a, const json::Json& b);

// The tool's name ("function"."name"), none when missing or not a string.
std::optional<std::string> tool_definition_name(const json::Json& definition);

}  // namespace halcyra::agent_tools
