#include "features/orchestration/prepare_turn.hpp"

#include "app/app.hpp"
#include "features/agent_tools/read_state.hpp"
#include "features/orchestration/file_context.hpp"
#include "features/orchestration/session_registry.hpp"
#include "features/orchestration/turn/compaction.hpp"

namespace halcyra::orchestration {


SectionStore& section_store(app::App& app) { return app.state_or_make<SectionStore>(); }

PreparedTurn prepare_turn(app::App& app, const OrchestrationPrepareTurnParams& params) {
  AgentProfile profile = resolve_agent_profile(params.agent_profile, params.content_type);
  AssembledTurn turn =
      assemble_turn(section_store(app), params, profile, params.base_messages);
  OrchestrationSessionRegistry::of(app).record_prepared_turn(
      params.session_key, turn.messages, turn.session_config, turn.request_params);
  return PreparedTurn{std::move(turn.messages), std::move(turn.session_config),
                            std::move(turn.request_params), std::string(profile.label())};
}

PreparedTurnWithCompaction prepare_turn_with_compaction(
    app::App& app, const OrchestrationPrepareTurnWithCompactionParams& params) {
  AgentProfile profile = resolve_agent_profile(params.agent_profile, params.content_type);
  agent_tools::ReadStateMap& read_states = agent_tools::ReadStateMap::of(app);
  // A relative path of the history is read against the turn's working directory.
  json::Json config =
      effective_runtime_config(params.runtime_config, params.allowed_tools, profile);
  hydrate_file_read_states(
      read_states, params.hydration_messages.value_or(params.base_messages),
      first_text_setting(config, {"working_directory", "cwd", "workspace_path"}));

  OrchestrationPrepareTurnParams plain = plain_turn_params(params, profile, {});
  std::uint64_t reserve = estimate_turn_reserve(section_store(app), plain, profile);
  static const std::vector<std::string> kNoIds;
  TurnProjection projection = project_compaction_state(ProjectionInput{
      params.base_messages, params.base_message_ids ? *params.base_message_ids : kNoIds,
      params.user_message, params.compaction_state, params.model_type, params.model_version,
      params.context_window_tokens, reserve, params.reactive_prompt_too_long_gap_tokens});
  std::vector<json::Json> changed = build_changed_files_reminder(read_states);

  std::vector<json::Json> composed = std::move(projection.messages);
  if (projection.compaction_payload) {
    for (json::Json& message : restore_recent_file_context(read_states))
      composed.push_back(std::move(message));
  }
  for (json::Json& message : changed) composed.push_back(std::move(message));

  plain.base_messages = std::move(composed);
  AssembledTurn turn =
      assemble_turn(section_store(app), plain, profile, std::move(plain.base_messages));
  OrchestrationSessionRegistry::of(app).record_prepared_turn(
      params.session_key, turn.messages, turn.session_config, turn.request_params);
  bool applied = projection.compaction_payload.has_value();
  return PreparedTurnWithCompaction{
      std::move(turn.messages), std::move(turn.session_config), std::move(turn.request_params),
      std::string(profile.label()), std::move(projection.query_engine_state), applied,
      applied ? std::move(*projection.compaction_payload) : json::Json(nullptr)};
}

}  // namespace halcyra::orchestration
