// The fixed texts of the agent's system prompt: the lines and paragraphs of each static section
// by profile kind and offered tools, and the scratchpad and brief texts. Constant data; the
// system prompt builder decides headings, order and conditions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "features/agent_tools/registry/tool_list.hpp"

namespace halcyra::orchestration {

using agent_tools::AgentProfileKind;

std::vector<std::string> identity_lines(AgentProfileKind kind);
std::vector<std::string> system_lines();
std::vector<std::string> task_lines(AgentProfileKind kind);
std::vector<std::string> action_care_paragraphs();
std::vector<std::string> profile_guidance_lines(AgentProfileKind kind);
// Names are compared exactly (whole name, same case); no tools give no lines.
std::vector<std::string> tool_guidance_lines(const std::vector<std::string>& tool_names);
std::vector<std::string> communication_paragraphs();
std::vector<std::string> tone_lines();
std::string scratchpad_text(std::string_view directory);
std::string default_brief_text();

}  // namespace halcyra::orchestration
