#include "features/orchestration/commands.hpp"

#include "features/orchestration/finalize.hpp"
#include "features/orchestration/prepare_turn.hpp"
#include "features/orchestration/session_registry.hpp"
#include "features/orchestration/turn/compaction.hpp"
#include "features/orchestration/turn/titles.hpp"
#include "features/orchestration/turn/tool_call_records.hpp"
#include "features/orchestration/turn/turn.hpp"

namespace halcyra::orchestration {


namespace {

json::Json orchestration_prepare_turn(ipc::Call& call, OrchestrationPrepareTurnParams params) {
  return json::encode(prepare_turn(call.app, params));
}

json::Json orchestration_prepare_turn_with_compaction(
    ipc::Call& call, OrchestrationPrepareTurnWithCompactionParams params) {
  return json::encode(prepare_turn_with_compaction(call.app, params));
}

json::Json orchestration_session_register_tool_call(ipc::Call& call,
                                                    OrchestrationRegisterToolCallParams params) {
  OrchestrationSessionRegistry::of(call.app).register_tool_call(
      params.session_key, params.tool_id, params.tool_name, std::move(params.arguments));
  return nullptr;
}

json::Json orchestration_session_finalize_tool_results(
    ipc::Call& call, OrchestrationFinalizeToolResultsParams params) {
  return json::encode(finalize_tool_results(call.app, params));
}

// The session key and server address (and the label kind) are read and not used: titles and
// labels are cut locally.
json::Json generate_conversation_title(ipc::Call&, const std::string&, const std::string&,
                                       const std::string& user_message) {
  return json::Json{{"title", conversation_title(user_message)}};
}

json::Json generate_short_label(ipc::Call&, const std::string&, const std::string&,
                                const std::string& source_text, const std::string&) {
  return json::Json{{"label", short_label(source_text)}};
}

json::Json orchestration_session_finalize_tool_results_and_summarize(
    ipc::Call& call, OrchestrationFinalizeToolResultsAndSummarizeParams params) {
  return json::encode(finalize_tool_results_and_summarize(call.app, params));
}

json::Json orchestration_resolve_compaction_summary(
    ipc::Call& call, OrchestrationResolveCompactionSummaryParams params) {
  return resolve_compaction_summary(params.compaction_payload, params.raw_summary_text);
}

json::Json orchestration_resolve_tool_batch_summary(
    ipc::Call& call, OrchestrationResolveToolBatchSummaryParams params) {
  return resolve_tool_batch_summary(params.tool_batch_summary, params.raw_summary_text);
}

}  // namespace

void register_orchestration_commands(ipc::CommandTable& table) {
  table.bind("orchestration_prepare_turn", ipc::reads<OrchestrationPrepareTurnParams>("params"),
             orchestration_prepare_turn);
  table.bind("orchestration_prepare_turn_with_compaction",
             ipc::reads<OrchestrationPrepareTurnWithCompactionParams>("params"),
             orchestration_prepare_turn_with_compaction);
  table.bind("orchestration_session_register_tool_call",
             ipc::reads<OrchestrationRegisterToolCallParams>("params"),
             orchestration_session_register_tool_call);
  table.bind("orchestration_session_finalize_tool_results",
             ipc::reads<OrchestrationFinalizeToolResultsParams>("params"),
             orchestration_session_finalize_tool_results);
  table.bind("orchestration_session_finalize_tool_results_and_summarize",
             ipc::reads<OrchestrationFinalizeToolResultsAndSummarizeParams>("params"),
             orchestration_session_finalize_tool_results_and_summarize);
  table.bind("orchestration_resolve_compaction_summary",
             ipc::reads<OrchestrationResolveCompactionSummaryParams>("params"),
             orchestration_resolve_compaction_summary);
  table.bind("orchestration_resolve_tool_batch_summary",
             ipc::reads<OrchestrationResolveToolBatchSummaryParams>("params"),
             orchestration_resolve_tool_batch_summary);
  table.bind(
      "generate_conversation_title",
      ipc::reads<std::string, std::string, std::string>("sessionKey", "serverUrl", "userMessage"),
      generate_conversation_title);
  table.bind("generate_short_label",
             ipc::reads<std::string, std::string, std::string, std::string>(
                 "sessionKey", "serverUrl", "sourceText", "labelKind"),
             generate_short_label);
}

}  // namespace halcyra::orchestration
