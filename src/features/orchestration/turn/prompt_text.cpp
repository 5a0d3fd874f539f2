#include "features/orchestration/turn/prompt_text.hpp"

#include "util/text.hpp"

namespace halcyra::orchestration {

std::optional<std::string> json_prompt_text(const json::Json& value) {
  if (value.is_string()) {
    std::string_view text = util::trim_unicode(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (value.is_object()) {
    // The first of these members that is present decides alone, usable or not.
    for (std::string_view key : {"prompt", "instructions", "content"}) {
      const json::Json* member = json::find_member(value, key);
      if (member == nullptr) continue;
      if (!member->is_string()) return std::nullopt;
      return json_prompt_text(*member);
    }
  }
  return std::nullopt;
}

std::optional<std::string> mcp_instruction_section(std::string_view name, const json::Json& value) {
  std::optional<std::string> text = json_prompt_text(value);
  if (!text) return std::nullopt;
  return "## " + std::string(name) + "\n" + *text;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace halcyra::orchestration
