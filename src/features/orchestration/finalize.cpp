#include "features/orchestration/finalize.hpp"

#include <type_traits>

#include "app/errors.hpp"
#include "features/orchestration/session_registry.hpp"
#include "features/orchestration/turn/compaction.hpp"
#include "features/orchestration/turn/tool_results.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {


namespace {

// The batch's intent: the assistant's text, or the last assistant message with text.
std::optional<std::string> batch_intent(const OrchestrationSessionState& state,
                                        const std::optional<std::string>& assistant_text) {
  if (assistant_text) {
    std::string_view text = util::trim_unicode(*assistant_text);
    if (!text.empty()) return std::string(text);
  }
  for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const json::Json* role = json::find_member(*it, "role");
    const json::Json* content = json::find_member(*it, "content");
    if (!role || *role != "assistant" || !content || !content->is_string()) continue;
    std::string_view text = util::trim_unicode(content->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// Checks and applies one batch; summarize also proposes the batch's summary.
template <class Result>
Result finalize(app::App& app, const OrchestrationFinalizeToolResultsParams& params,
                bool summarize) {
  std::string key = require_trimmed(params.session_key, "sessionKey");
  return OrchestrationSessionRegistry::of(app).with_session(
      key, [&](OrchestrationSessionState& state) {
        if (state.pending_tool_calls.empty())
          throw util::Error("当前会话没有待拼接的 tool_calls");
        Result finalized;
        std::optional<std::string> intent;
        std::vector<std::string> names;
        std::vector<json::Json> arguments;
        if (summarize) {
          intent = batch_intent(state, params.assistant_text);
          for (const PendingToolCall& call : state.pending_tool_calls) {
            names.push_back(call.tool_name);
            arguments.push_back(call.arguments);
          }
        }
        for (const PendingToolCall& call : state.pending_tool_calls)
          finalized.expected_tool_call_ids.push_back(call.tool_id);
        ToolResultMessages built = build_tool_result_messages(params.results);
        check_results_match(finalized.expected_tool_call_ids, built.ids);
        finalized.assistant_message =
            build_assistant_tool_calls_message(state.pending_tool_calls, params.assistant_text);
        // Nothing below can fail, so the session changes all at once or not at all.
        state.messages.push_back(finalized.assistant_message);
        for (const json::Json& message : built.messages) state.messages.push_back(message);
        state.pending_tool_calls.clear();
        finalized.tool_messages = std::move(built.messages);
        finalized.actual_tool_call_ids = std::move(built.ids);
        finalized.updated_messages = state.messages;
        finalized.session_config = state.session_config;
        finalized.request_params = state.request_params;
        if constexpr (std::is_same_v<Result, FinalizedToolResultsWithSummary>) {
          finalized.tool_batch_summary =
              build_tool_batch_summary_request(names, arguments, params.results, intent);
          finalized.query_engine_state =
              json::Json{{"phase", "summarizing_tools"}, {"toolBatchSummaryGenerated", true}};
        }
        return finalized;
      });
}

}  // namespace

FinalizedToolResults finalize_tool_results(
    app::App& app, const OrchestrationFinalizeToolResultsParams& params) {
  return finalize<FinalizedToolResults>(app, params, false);
}

FinalizedToolResultsWithSummary finalize_tool_results_and_summarize(
    app::App& app, const OrchestrationFinalizeToolResultsParams& params) {
  return finalize<FinalizedToolResultsWithSummary>(app, params, true);
}

}  // namespace halcyra::orchestration
