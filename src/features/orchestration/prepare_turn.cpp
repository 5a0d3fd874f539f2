#include "features/orchestration/prepare_turn.hpp"

#include "app/app.hpp"
#include "features/agent_tools/read_state.hpp"
#include "features/orchestration/file_context.hpp"
#include "features/orchestration/session_registry.hpp"
#include "features/orchestration/turn/compaction.hpp"

namespace halcyra::commands::orchestration {

namespace orch = halcyra::orchestration;

orch::SectionStore& section_store(app::App& app) { return app.state_or_make<orch::SectionStore>(); }

orch::PreparedTurn prepare_turn(app::App& app, const orch::OrchestrationPrepareTurnParams& params) {
  orch::AgentProfile profile = orch::resolve_agent_profile(params.agent_profile, params.content_type);
  orch::AssembledTurn turn =
      orch::assemble_turn(section_store(app), params, profile, params.base_messages);
  OrchestrationSessionRegistry::of(app).record_prepared_turn(
      params.session_key, turn.messages, turn.session_config, turn.request_params);
  return orch::PreparedTurn{std::move(turn.messages), std::move(turn.session_config),
                            std::move(turn.request_params), std::string(profile.label())};
}

orch::PreparedTurnWithCompaction prepare_turn_with_compaction(
    app::App& app, const orch::OrchestrationPrepareTurnWithCompactionParams& params) {
  orch::AgentProfile profile = orch::resolve_agent_profile(params.agent_profile, params.content_type);
  agent_tools::ReadStateMap& read_states = agent_tools::ReadStateMap::of(app);
  // Files are read back only from inside the turn's own working directory.
  json::Json config = orch::effective_runtime_config(params.runtime_config, params.allowed_tools, profile);
  hydrate_file_read_states(read_states, params.hydration_messages.value_or(params.base_messages),
                           orch::first_text_setting(config, {"working_directory", "cwd", "workspace_path"}));

  orch::OrchestrationPrepareTurnParams plain = orch::plain_turn_params(params, profile, {});
  std::uint64_t reserve = orch::estimate_turn_reserve(section_store(app), plain, profile);
  static const std::vector<std::string> kNoIds;
  orch::TurnProjection projection = orch::project_compaction_state(orch::ProjectionInput{
      params.base_messages, params.base_message_ids ? *params.base_message_ids : kNoIds,
      params.user_message, params.compaction_state, params.model_type, params.model_version,
      params.context_window_tokens, reserve, params.reactive_prompt_too_long_gap_tokens});
  std::vector<json::Json> changed = build_changed_files_reminder(read_states);

  std::vector<json::Json> composed = std::move(projection.messages);
  if (projection.compaction_payload) {
    for (json::Json& message : restore_recent_file_context(read_states)) composed.push_back(std::move(message));
  }
  for (json::Json& message : changed) composed.push_back(std::move(message));

  plain.base_messages = std::move(composed);
  orch::AssembledTurn turn = orch::assemble_turn(section_store(app), plain, profile, std::move(plain.base_messages));
  OrchestrationSessionRegistry::of(app).record_prepared_turn(
      params.session_key, turn.messages, turn.session_config, turn.request_params);
  bool applied = projection.compaction_payload.has_value();
  return orch::PreparedTurnWithCompaction{
      std::move(turn.messages), std::move(turn.session_config), std::move(turn.request_params),
      std::string(profile.label()), std::move(projection.query_engine_state), applied,
      applied ? std::move(*projection.compaction_payload) : json::Json(nullptr)};
}

}  // namespace halcyra::commands::orchestration
