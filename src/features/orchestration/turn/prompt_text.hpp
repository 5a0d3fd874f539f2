// The prompt text that JSON values hold, as the system prompt takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::orchestration {

// The prompt text a JSON value holds: a string trimmed of Unicode white space, or for an
// object the first present member of "prompt", "instructions", "content" read that way.
// Nothing for blank text, other types, or when the deciding member is not a string.
std::optional<std::string> json_prompt_text(const json::Json& value);

// "## NAME\nTEXT" for one member of the MCP-instructions object, nothing when the value holds
// no prompt text.
std::optional<std::string> mcp_instruction_section(std::string_view name, const json::Json& value);

// The parts joined with the separator.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace halcyra::orchestration
