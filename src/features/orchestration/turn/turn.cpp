#include "features/orchestration/turn/turn.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "features/orchestration/turn/compaction.hpp"
#include "platform/system/digest.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

namespace {

struct ProfileLabels {
  AgentProfileKind kind;
  std::array<std::string_view, 4> texts;
};

constexpr ProfileLabels kProfileLabels[] = {
    {AgentProfileKind::Coding, {"coding", "code", "cursor", "cursor_agent"}},
    {AgentProfileKind::Diagram, {"diagram", "diagrams", "drawio", ""}},
    {AgentProfileKind::GeneralChat, {"general_chat", "general", "chat", ""}},
    {AgentProfileKind::Story, {"story", "novel", "creative", ""}},
    {AgentProfileKind::Disabled, {"disabled", "none", "", ""}},
};

json::Json string_list_or_null(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::Json array = json::Json::array();
  for (const std::string& item : *list) array.push_back(item);
  return array;
}

}  // namespace

AgentProfile resolve_agent_profile(const std::optional<std::string>& label,
                                   std::int32_t content_type) {
  if (label) {
    std::string text = util::unicode_lower(util::trim_unicode(*label));
    if (!text.empty()) {
      for (const ProfileLabels& entry : kProfileLabels)
        for (std::string_view candidate : entry.texts)
          if (!candidate.empty() && candidate == text) return AgentProfile{entry.kind};
    }
  }
  switch (content_type) {
    case 1:
      return AgentProfile{AgentProfileKind::Coding};
    case 2:
      return AgentProfile{AgentProfileKind::Diagram};
    case 4:
      return AgentProfile{AgentProfileKind::GeneralChat};
    default:
      return AgentProfile{AgentProfileKind::Disabled};
  }
}

json::Json effective_runtime_config(const std::optional<json::Json>& runtime_config,
                                    const std::optional<std::vector<std::string>>& allowed_tools,
                                    const AgentProfile& profile) {
  json::Json config = runtime_config ? *runtime_config : json::Json::object();
  if (config.is_null()) config = json::Json::object();
  if (!config.is_object()) return config;
  // The ordered object replaces an existing member where it stands and appends a new one.
  config["allowed_tools"] = string_list_or_null(allowed_tools);
  config["agent_profile"] = std::string(profile.label());
  return config;
}

json::Json chat_message(std::string_view role, std::string content) {
  json::Json message = json::Json::object();
  message["role"] = std::string(role);
  message["content"] = std::move(content);
  return message;
}

namespace {

struct TurnTools {
  std::vector<json::Json> definitions;
  std::vector<std::string> names;
};

TurnTools turn_tools(const OrchestrationPrepareTurnParams& params, const AgentProfile& profile) {
  TurnTools tools;
  tools.definitions = agent_tools::build_agent_tool_definitions(profile.kind, params.allowed_tools);
  for (const json::Json& tool : tools.definitions)
    if (auto name = agent_tools::tool_definition_name(tool))
      tools.names.push_back(std::move(*name));
  return tools;
}

std::uint64_t bytes_over_three(std::size_t bytes) { return std::max<std::uint64_t>(1, bytes / 3); }

}  // namespace

OrchestrationPrepareTurnParams plain_turn_params(
    const OrchestrationPrepareTurnWithCompactionParams& params, const AgentProfile& profile,
    std::vector<json::Json> base_messages) {
  OrchestrationPrepareTurnParams plain;
  plain.session_key = params.session_key;
  plain.base_messages = std::move(base_messages);
  plain.user_message = params.user_message;
  plain.model_type = params.model_type;
  plain.model_version = params.model_version;
  plain.agent_profile = std::string(profile.label());
  plain.content_type = params.content_type;
  plain.use_tool_calls = params.use_tool_calls;
  plain.runtime_config = params.runtime_config;
  plain.skills = params.skills;
  plain.allowed_tools = params.allowed_tools;
  plain.skill_context = params.skill_context;
  plain.skill_meta = params.skill_meta;
  plain.custom_system_prompt = params.custom_system_prompt;
  return plain;
}

std::uint64_t estimate_turn_reserve(SectionStore& store,
                                    const OrchestrationPrepareTurnParams& params,
                                    const AgentProfile& profile) {
  json::Json config =
      effective_runtime_config(params.runtime_config, params.allowed_tools, profile);
  TurnTools tools = turn_tools(params, profile);
  PromptContext context{params.session_key, params.skills, params.skill_context, params.skill_meta,
                        std::move(config)};
  SystemPrompt prompt = build_system_prompt(store, profile, tools.names, context);
  std::uint64_t prompt_tokens = 0;
  for (const std::string& section : prompt.sections)
    prompt_tokens = saturating_add(prompt_tokens, bytes_over_three(section.size()));
  json::Json definitions(tools.definitions);
  std::uint64_t tool_tokens = bytes_over_three(json::dump(definitions).size());
  std::uint64_t custom_tokens = 0;
  if (params.custom_system_prompt) {
    std::string_view custom = util::trim_unicode(*params.custom_system_prompt);
    if (!custom.empty()) custom_tokens = bytes_over_three(custom.size());
  }
  return saturating_add(saturating_add(tool_tokens, saturating_add(prompt_tokens, custom_tokens)),
                        16000);
}

AssembledTurn assemble_turn(SectionStore& store, const OrchestrationPrepareTurnParams& params,
                            const AgentProfile& profile, std::vector<json::Json> base_messages) {
  json::Json config =
      effective_runtime_config(params.runtime_config, params.allowed_tools, profile);

  TurnTools turn_tool_list = turn_tools(params, profile);
  std::vector<json::Json>& tools = turn_tool_list.definitions;
  std::vector<std::string>& tool_names = turn_tool_list.names;

  PromptContext context{params.session_key, params.skills, params.skill_context, params.skill_meta,
                        config};
  SystemPrompt prompt = build_system_prompt(store, profile, tool_names, context);

  std::optional<std::string> custom;
  if (params.custom_system_prompt) {
    std::string_view text = util::trim_unicode(*params.custom_system_prompt);
    if (!text.empty()) custom = std::string(text);
  }

  AssembledTurn turn;
  std::size_t boundary = std::min(prompt.boundary, prompt.sections.size());
  turn.messages.reserve(prompt.sections.size() + (custom ? 1 : 0) + base_messages.size() + 1);
  for (std::size_t i = 0; i < boundary; ++i)
    turn.messages.push_back(chat_message("system", prompt.sections[i]));
  if (custom) turn.messages.push_back(chat_message("system", *custom));
  for (std::size_t i = boundary; i < prompt.sections.size(); ++i)
    turn.messages.push_back(chat_message("system", std::move(prompt.sections[i])));
  for (json::Json& message : base_messages) turn.messages.push_back(std::move(message));
  turn.messages.push_back(chat_message("user", params.user_message));

  json::Json meta = json::Json::object();
  if (custom) {
    std::string digest = platform::sha256_hex(*custom);
    meta["stable_cache_key"] =
        platform::sha256_hex(prompt.stable_cache_key + "|user_prompts:" + digest);
    meta["stable_prefix_hash"] =
        platform::sha256_hex(prompt.stable_prefix_hash + "|user_prompts:" + digest);
    meta["dynamic_boundary_index"] = boundary + 1;
  } else {
    meta["stable_cache_key"] = prompt.stable_cache_key;
    meta["stable_prefix_hash"] = prompt.stable_prefix_hash;
    meta["dynamic_boundary_index"] = boundary;
  }
  meta["tool_names"] = tool_names;

  json::Json& session = turn.session_config = json::Json::object();
  session["model_type"] = params.model_type;
  session["model_version"] = params.model_version;
  session["content_type"] = params.content_type;
  session["use_tool_calls"] = params.use_tool_calls;
  session["agent_profile"] = std::string(profile.label());
  session["config"] = std::move(config);
  session["skills"] = string_list_or_null(params.skills);
  session["allowed_tools"] = string_list_or_null(params.allowed_tools);
  session["skill_context"] =
      params.skill_context ? json::Json(*params.skill_context) : json::Json(nullptr);
  session["skill_meta"] = params.skill_meta ? *params.skill_meta : json::Json(nullptr);
  session["has_custom_system_prompt"] = custom.has_value();

  json::Json& request = turn.request_params = json::Json::object();
  for (std::string_view key :
       {"skills", "allowed_tools", "skill_context", "skill_meta", "agent_profile"})
    request[std::string(key)] = session[std::string(key)];
  request["client_owned_prompting"] = true;
  request["enable_prompt_caching"] = true;
  json::Json client_tools = json::Json::array();
  for (json::Json& tool : tools) client_tools.push_back(std::move(tool));
  request["client_tools"] = std::move(client_tools);
  request["client_system_prompt_meta"] = std::move(meta);
  request["client_built_messages"] = true;
  return turn;
}

}  // namespace halcyra::orchestration
