#include "features/orchestration/turn/system_prompt.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "features/orchestration/turn/prompt_sections.hpp"
#include "features/orchestration/turn/prompt_text.hpp"
#include "platform/system/digest.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

namespace {

struct PromptSection {
  std::string id;
  std::string text;
};

// The value of the first key the object holds, whatever it is; null when it holds none.
const json::Json* first_present(const json::Json& config,
                                std::initializer_list<std::string_view> keys) {
  if (!config.is_object()) return nullptr;
  for (std::string_view key : keys) {
    if (const json::Json* value = json::find_member(config, key)) return value;
  }
  return nullptr;
}

const json::Json* member(const json::Json& config, std::string_view key) {
  return config.is_object() ? json::find_member(config, key) : nullptr;
}

std::optional<std::string> non_blank_string(const json::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = util::trim_unicode(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

std::string heading_with_paragraphs(std::string_view heading_line,
                                    const std::vector<std::string>& paragraphs) {
  std::string out(heading_line);
  for (const std::string& paragraph : paragraphs) {
    out += "\n\n";
    out += paragraph;
  }
  return out;
}

// "# HEADING" and each line after the line separator.
std::string render_lines(std::string_view heading, const std::vector<std::string>& lines,
                         std::string_view separator) {
  std::string out = "# ";
  out += heading;
  for (const std::string& line : lines) {
    out += separator;
    out += line;
  }
  return out;
}

// Whether the directory or one of its lexical ancestors holds a ".git" entry.
bool inside_git_repository(std::string_view directory) {
  std::filesystem::path path{std::string(directory)};
  while (!path.empty()) {
    std::error_code error;
    if (std::filesystem::exists(path / ".git", error) && !error) return true;
    std::filesystem::path parent = path.parent_path();
    if (parent == path) break;
    path = std::move(parent);
  }
  return false;
}

std::optional<std::string> environment_section(const PromptContext& context) {
  const json::Json& config = context.runtime_config;
  auto directory = first_text_setting(config, {"working_directory", "cwd", "workspace_path"});
  auto platform = first_text_setting(config, {"platform_description", "platform", "os"});
  auto shell = first_text_setting(config, {"shell_path", "shell"});
  if (!directory && !platform && !shell) return std::nullopt;
  std::vector<std::string> lines;
  if (directory) {
    lines.push_back("Working directory: " + *directory);
    lines.push_back(std::string("Inside git repository: ") +
                    (inside_git_repository(*directory) ? "yes" : "no"));
  }
  if (platform) lines.push_back("\nPlatform: " + *platform);
  if (shell) lines.push_back("User shell: " + *shell);
  lines.push_back("Conversation key: " + context.session_key);
  if (const json::Json* profile = member(config, "agent_profile"); profile && profile->is_string())
    lines.push_back("Agent profile: " + profile->get<std::string>());
  return render_section("Environment", lines);
}

std::optional<std::string> token_budget_section(const json::Json& config) {
  const json::Json* value =
      first_present(config, {"max_output_tokens_override", "maxOutputTokensOverride"});
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  std::int64_t tokens = 0;
  if (value->is_number_unsigned()) {
    auto unsigned_tokens = value->get<std::uint64_t>();
    if (unsigned_tokens > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    tokens = static_cast<std::int64_t>(unsigned_tokens);
  } else {
    tokens = value->get<std::int64_t>();
  }
  return render_section("Token Budget",
                        {"Target max output tokens for this request: " + std::to_string(tokens)});
}

std::vector<std::string> allowed_tool_names(const json::Json& config) {
  std::vector<std::string> names;
  const json::Json* value = member(config, "allowed_tools");
  if (value == nullptr) return names;
  auto add = [&](std::string_view piece) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  };
  if (value->is_string()) {
    for (std::string_view piece : util::split(value->get_ref<const std::string&>(), ','))
      add(piece);
  } else if (value->is_array()) {
    for (const json::Json& element : *value)
      if (element.is_string()) add(element.get_ref<const std::string&>());
  }
  return names;
}

std::optional<std::string> skills_section(const PromptContext& context) {
  std::vector<std::string> lines;
  if (context.skills && !context.skills->empty())
    lines.push_back("Active skills: " + join_texts(*context.skills, ", "));
  std::vector<std::string> tools = allowed_tool_names(context.runtime_config);
  if (!tools.empty())
    lines.push_back("Skill-constrained tool registry: " + join_texts(tools, ", "));
  if (context.skill_context) {
    std::string_view text = util::trim_unicode(*context.skill_context);
    if (!text.empty()) lines.push_back("Skill runtime context:\n" + std::string(text));
  }
  if (context.skill_meta) {
    const json::Json& meta = *context.skill_meta;
    bool empty = meta.is_null() || ((meta.is_array() || meta.is_object()) && meta.empty());
    if (!empty) lines.push_back("Skill metadata: " + json::dump(meta));
  }
  if (lines.empty()) return std::nullopt;
  return render_section("Active Skills", lines);
}

std::optional<std::string> language_section(const json::Json& config) {
  auto language = first_text_setting(config, {"language", "response_language", "locale"});
  if (!language) return std::nullopt;
  return "# Language\nAlways respond in " + *language + ". Use " + *language +
         " for all explanations, comments, and communications with the user. Technical terms "
         "and code identifiers should remain in their original form.";
}

std::optional<std::string> output_style_section(const json::Json& config) {
  const json::Json* value = first_present(config, {"output_style", "outputStyle"});
  if (value == nullptr) return std::nullopt;
  if (value->is_object()) {
    std::string name = non_blank_string(json::find_member(*value, "name")).value_or("Custom");
    auto text = non_blank_string(first_present(*value, {"prompt", "instructions"}));
    if (!text) return std::nullopt;
    return "# Output Style: " + name + "\n" + *text;
  }
  if (auto text = non_blank_string(value)) return "# Output Style\n" + *text;
  return std::nullopt;
}

std::optional<std::string> prompt_text_of_first(const json::Json& config,
                                                std::initializer_list<std::string_view> keys) {
  const json::Json* value = first_present(config, keys);
  if (value == nullptr) return std::nullopt;
  return json_prompt_text(*value);
}

std::optional<std::string> mcp_section(const json::Json& config) {
  const json::Json* value = first_present(config, {"mcp_instructions", "mcpInstructions"});
  if (value == nullptr) return std::nullopt;
  std::vector<std::string> blocks;
  if (value->is_object()) {
    for (auto it = value->begin(); it != value->end(); ++it)
      if (auto block = mcp_instruction_section(it.key(), it.value())) blocks.push_back(*block);
  } else if (value->is_array()) {
    for (const json::Json& element : *value) {
      if (!element.is_object()) continue;
      auto name = non_blank_string(json::find_member(element, "name"));
      auto text = non_blank_string(first_present(element, {"instructions", "prompt", "content"}));
      if (name && text) blocks.push_back("## " + *name + "\n" + *text);
    }
  } else if (auto text = non_blank_string(value)) {
    return "# MCP Server Instructions\n\n" + *text;
  } else {
    return std::nullopt;
  }
  if (blocks.empty()) return std::nullopt;
  return "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for "
         "how to use their tools and resources:\n\n" +
         join_texts(blocks, "\n\n");
}

// A brief flag: on, off, or not decisive.
std::optional<bool> brief_flag(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string text = util::to_ascii_lower(util::trim_unicode(value.get_ref<const std::string&>()));
  if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return false;
  return std::nullopt;
}

std::optional<std::string> brief_section(const json::Json& config) {
  if (const json::Json* prompt = member(config, "brief_prompt")) {
    if (auto text = json_prompt_text(*prompt)) return text;
  }
  for (std::string_view key : {"brief_enabled", "brief", "use_brief"}) {
    const json::Json* value = member(config, key);
    if (value == nullptr) continue;
    if (auto on = brief_flag(*value)) {
      if (*on) return default_brief_text();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view AgentProfile::label() const {
  switch (kind) {
    case AgentProfileKind::Coding:
      return "coding";
    case AgentProfileKind::Diagram:
      return "diagram";
    case AgentProfileKind::GeneralChat:
      return "general_chat";
    case AgentProfileKind::Story:
      return "story";
    case AgentProfileKind::Disabled:
      return "disabled";
  }
  return "disabled";
}

std::string SectionStore::text_for(const std::string& id, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = texts_.try_emplace(id, std::move(text));
  return it->second;
}

std::size_t SectionStore::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_.size();
}

std::string render_section(std::string_view heading, const std::vector<std::string>& lines) {
  return render_lines(heading, lines, "\n");
}

std::string render_bullet_section(std::string_view heading, const std::vector<std::string>& lines) {
  return render_lines(heading, lines, "\n- ");
}

std::optional<std::string> first_text_setting(const json::Json& config,
                                              std::initializer_list<std::string_view> keys) {
  if (!config.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    if (auto text = non_blank_string(json::find_member(config, key))) return text;
  }
  return std::nullopt;
}

SystemPrompt build_system_prompt(SectionStore& store, const AgentProfile& profile,
                                 const std::vector<std::string>& tool_names,
                                 const PromptContext& context) {
  const std::string label(profile.label());
  const AgentProfileKind kind = profile.kind;
  const bool disabled = kind == AgentProfileKind::Disabled;

  std::vector<PromptSection> statics;
  statics.push_back(
      {"intro:" + label, disabled ? "" : render_section("Identity", identity_lines(kind))});
  statics.push_back({"system", render_bullet_section("System", system_lines())});
  statics.push_back(
      {"doing_tasks:" + label, render_bullet_section("Doing Tasks", task_lines(kind))});
  statics.push_back({"actions", heading_with_paragraphs("# Executing Actions With Care",
                                                        action_care_paragraphs())});
  statics.push_back(
      {"profile:" + label,
       disabled ? "" : render_bullet_section("Profile Guidance", profile_guidance_lines(kind))});
  statics.push_back(
      {"tools:" + label + ":" + (tool_names.empty() ? "none" : join_texts(tool_names, ",")),
       tool_names.empty() ? ""
                          : render_section("Using Your Tools", tool_guidance_lines(tool_names))});
  statics.push_back({"output_efficiency", heading_with_paragraphs("# Communicating With The User",
                                                                  communication_paragraphs())});
  statics.push_back({"tone_and_style", render_bullet_section("Tone And Style", tone_lines())});

  SystemPrompt prompt;
  std::vector<std::string> ids;
  for (PromptSection& section : statics) {
    ids.push_back(section.id);
    if (is_blank(section.text)) continue;
    prompt.sections.push_back(store.text_for(section.id, std::move(section.text)));
  }
  prompt.boundary = prompt.sections.size();
  prompt.stable_cache_key = platform::sha256_hex(join_texts(ids, "|"));
  prompt.stable_prefix_hash = platform::sha256_hex(join_texts(prompt.sections, "\n\n"));

  const json::Json& config = context.runtime_config;
  std::optional<std::string> dynamics[] = {
      environment_section(context),
      token_budget_section(config),
      skills_section(context),
      language_section(config),
      output_style_section(config),
      prompt_text_of_first(config,
                           {"ant_model_override", "model_override_prompt", "system_prompt_suffix"}),
      [&]() -> std::optional<std::string> {
        auto text = prompt_text_of_first(config, {"memory_prompt", "session_memory", "memory"});
        if (!text) return std::nullopt;
        return "# Memory\n" + *text;
      }(),
      mcp_section(config),
      [&]() -> std::optional<std::string> {
        auto directory =
            first_text_setting(config, {"scratchpad_dir", "scratchpadDirectory", "scratchpad"});
        if (!directory) return std::nullopt;
        return scratchpad_text(*directory);
      }(),
      brief_section(config),
  };
  for (auto& section : dynamics)
    if (section && !is_blank(*section)) prompt.sections.push_back(std::move(*section));
  return prompt;
}

}  // namespace halcyra::orchestration
