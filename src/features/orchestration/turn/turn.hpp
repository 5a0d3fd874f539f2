// One agent turn as the front end asks for it and as it is answered: the request record, the
// profile resolution, the effective runtime configuration and the assembly of the message list,
// `sessionConfig` and `requestParams`. Pure: the session registry records the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "features/orchestration/turn/system_prompt.hpp"

namespace halcyra::orchestration {

struct OrchestrationPrepareTurnParams {
  std::string session_key;
  std::vector<json::Json> base_messages;
  std::string user_message;
  std::string model_type;
  std::string model_version;
  std::optional<std::string> agent_profile;
  std::int32_t content_type = 0;
  bool use_tool_calls = false;
  std::optional<json::Json> runtime_config;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> skill_context;
  std::optional<json::Json> skill_meta;
  std::optional<std::string> custom_system_prompt;
};

// The request of a turn on a conversation that may outgrow the model's window: the fields of
// the plain request plus the history's turn ids, the hydration source, the window and the
// compaction state.
struct OrchestrationPrepareTurnWithCompactionParams {
  std::string session_key;
  std::vector<json::Json> base_messages;
  std::optional<std::vector<std::string>> base_message_ids;
  std::optional<std::vector<json::Json>> hydration_messages;
  std::string user_message;
  std::string model_type;
  std::string model_version;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::string> agent_profile;
  std::int32_t content_type = 0;
  bool use_tool_calls = false;
  std::optional<json::Json> runtime_config;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> skill_context;
  std::optional<json::Json> skill_meta;
  std::optional<json::Json> compaction_state;
  std::optional<std::uint32_t> reactive_prompt_too_long_gap_tokens;
  std::optional<std::string> custom_system_prompt;
};

struct PreparedTurn {
  std::vector<json::Json> messages;
  json::Json session_config;
  json::Json request_params;
  std::string resolved_agent_profile;
};

// The prepared turn of a compaction-aware request: the plain one plus the projection's budget
// state and, when older turns were summarised, the compaction record.
struct PreparedTurnWithCompaction {
  std::vector<json::Json> messages;
  json::Json session_config;
  json::Json request_params;
  std::string resolved_agent_profile;
  json::Json query_engine_state;
  bool compaction_applied = false;
  json::Json compaction_payload;  // null without a compaction
};

// The turn's three built values before they are recorded.
struct AssembledTurn {
  std::vector<json::Json> messages;
  json::Json session_config;
  json::Json request_params;
};

// The label (trimmed, lower-cased) decides when it names a profile; otherwise the mode:
// 1 coding, 2 diagram, 4 general_chat, anything else disabled.
AgentProfile resolve_agent_profile(const std::optional<std::string>& label,
                                   std::int32_t content_type);

// runtimeConfig (an empty object when absent) with "allowed_tools" and "agent_profile" set when
// it is an object; any other value unchanged.
json::Json effective_runtime_config(const std::optional<json::Json>& runtime_config,
                                    const std::optional<std::vector<std::string>>& allowed_tools,
                                    const AgentProfile& profile);

json::Json chat_message(std::string_view role, std::string content);

// Builds the turn of `params` for `profile` over `base_messages` (already copied).
AssembledTurn assemble_turn(SectionStore& store, const OrchestrationPrepareTurnParams& params,
                            const AgentProfile& profile, std::vector<json::Json> base_messages);

// The plain request of a compaction-aware one, with the resolved label and the given history.
OrchestrationPrepareTurnParams plain_turn_params(
    const OrchestrationPrepareTurnWithCompactionParams& params, const AgentProfile& profile,
    std::vector<json::Json> base_messages);

// Tokens the request needs outside the history: tool definitions, system prompt and custom
// prompt estimated from their bytes (/ 3, at least 1 each), plus a fixed 16000.
std::uint64_t estimate_turn_reserve(SectionStore& store,
                                    const OrchestrationPrepareTurnParams& params,
                                    const AgentProfile& profile);

}  // namespace halcyra::orchestration

HALCYRA_RECORD(halcyra::orchestration::OrchestrationPrepareTurnParams,
               "OrchestrationPrepareTurnParams", field("sessionKey", &T::session_key),
               field("baseMessages", &T::base_messages), field("userMessage", &T::user_message),
               field("modelType", &T::model_type), field("modelVersion", &T::model_version),
               field("agentProfile", &T::agent_profile), field("contentType", &T::content_type),
               field("useToolCalls", &T::use_tool_calls),
               field("runtimeConfig", &T::runtime_config), field("skills", &T::skills),
               field("allowedTools", &T::allowed_tools), field("skillContext", &T::skill_context),
               field("skillMeta", &T::skill_meta),
               field("customSystemPrompt", &T::custom_system_prompt));

HALCYRA_RECORD(halcyra::orchestration::PreparedTurn, "PreparedTurn",
               field("messages", &T::messages), field("sessionConfig", &T::session_config),
               field("requestParams", &T::request_params),
               field("resolvedAgentProfile", &T::resolved_agent_profile));

HALCYRA_RECORD(halcyra::orchestration::OrchestrationPrepareTurnWithCompactionParams,
               "OrchestrationPrepareTurnWithCompactionParams", field("sessionKey", &T::session_key),
               field("baseMessages", &T::base_messages),
               field("baseMessageIds", &T::base_message_ids),
               field("hydrationMessages", &T::hydration_messages),
               field("userMessage", &T::user_message), field("modelType", &T::model_type),
               field("modelVersion", &T::model_version),
               field("contextWindowTokens", &T::context_window_tokens),
               field("agentProfile", &T::agent_profile), field("contentType", &T::content_type),
               field("useToolCalls", &T::use_tool_calls),
               field("runtimeConfig", &T::runtime_config), field("skills", &T::skills),
               field("allowedTools", &T::allowed_tools), field("skillContext", &T::skill_context),
               field("skillMeta", &T::skill_meta), field("compactionState", &T::compaction_state),
               field("reactivePromptTooLongGapTokens", &T::reactive_prompt_too_long_gap_tokens),
               field("customSystemPrompt", &T::custom_system_prompt));

HALCYRA_RECORD(halcyra::orchestration::PreparedTurnWithCompaction, "PreparedTurnWithCompaction",
               field("messages", &T::messages), field("sessionConfig", &T::session_config),
               field("requestParams", &T::request_params),
               field("resolvedAgentProfile", &T::resolved_agent_profile),
               field("queryEngineState", &T::query_engine_state),
               field("compactionApplied", &T::compaction_applied),
               field("compactionPayload", &T::compaction_payload));
