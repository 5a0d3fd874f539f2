// Finalising a batch of tool results against the session's pending calls.
#pragma once

#include "features/orchestration/turn/tool_call_records.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::orchestration {

// Checks the results against the pending calls (count, then ids in order), appends the
// assistant message and the tool messages to the session's list and empties the pending calls.
// Any failure leaves the session as it was.
halcyra::orchestration::FinalizedToolResults finalize_tool_results(
    app::App& app, const halcyra::orchestration::OrchestrationFinalizeToolResultsParams& params);

// The same, and a proposal for summarising the batch (from the assistant's text or, without
// one, its last message in the session).
halcyra::orchestration::FinalizedToolResultsWithSummary finalize_tool_results_and_summarize(
    app::App& app, const halcyra::orchestration::OrchestrationFinalizeToolResultsParams& params);

}  // namespace halcyra::orchestration
