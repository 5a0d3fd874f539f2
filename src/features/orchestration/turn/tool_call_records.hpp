// The requests of the tool-call commands: a call registered per session, and the results
// handed back for the pending calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::orchestration {

struct OrchestrationRegisterToolCallParams {
  std::string session_key;
  std::string tool_id;
  std::string tool_name;
  json::Json arguments;  // any value, null included
};

// A tool call the model asked for whose result is not back yet.
struct PendingToolCall {
  std::string tool_id;    // trimmed, never empty, unique within a session
  std::string tool_name;  // trimmed, never empty
  json::Json arguments;
};

struct OrchestrationFinalizeToolResultsParams {
  std::string session_key;
  std::vector<json::Json> results;
  std::optional<std::string> assistant_text;
};

// The same request for the command that also proposes a summary of the batch.
struct OrchestrationFinalizeToolResultsAndSummarizeParams : OrchestrationFinalizeToolResultsParams {
};

struct FinalizedToolResults {
  json::Json assistant_message;
  std::vector<json::Json> tool_messages;
  std::vector<json::Json> updated_messages;
  std::vector<std::string> expected_tool_call_ids;
  std::vector<std::string> actual_tool_call_ids;
  json::Json session_config;
  json::Json request_params;
};

struct FinalizedToolResultsWithSummary : FinalizedToolResults {
  json::Json tool_batch_summary;
  json::Json query_engine_state;
};

}  // namespace halcyra::orchestration

HALCYRA_RECORD(halcyra::orchestration::OrchestrationRegisterToolCallParams,
               "OrchestrationRegisterToolCallParams", field("sessionKey", &T::session_key),
               field("toolId", &T::tool_id), field("toolName", &T::tool_name),
               field("arguments", &T::arguments));

HALCYRA_RECORD(halcyra::orchestration::OrchestrationFinalizeToolResultsParams,
               "OrchestrationFinalizeToolResultsParams", field("sessionKey", &T::session_key),
               field("results", &T::results), field("assistantText", &T::assistant_text));

HALCYRA_RECORD(halcyra::orchestration::FinalizedToolResults, "FinalizedToolResults",
               field("assistantMessage", &T::assistant_message),
               field("toolMessages", &T::tool_messages),
               field("updatedMessages", &T::updated_messages),
               field("expectedToolCallIds", &T::expected_tool_call_ids),
               field("actualToolCallIds", &T::actual_tool_call_ids),
               field("sessionConfig", &T::session_config),
               field("requestParams", &T::request_params));

HALCYRA_RECORD(halcyra::orchestration::OrchestrationFinalizeToolResultsAndSummarizeParams,
               "OrchestrationFinalizeToolResultsAndSummarizeParams",
               field("sessionKey", &T::session_key), field("results", &T::results),
               field("assistantText", &T::assistant_text));

HALCYRA_RECORD(halcyra::orchestration::FinalizedToolResultsWithSummary, "FinalizedToolResults",
               field("assistantMessage", &T::assistant_message),
               field("toolMessages", &T::tool_messages),
               field("updatedMessages", &T::updated_messages),
               field("expectedToolCallIds", &T::expected_tool_call_ids),
               field("actualToolCallIds", &T::actual_tool_call_ids),
               field("sessionConfig", &T::session_config),
               field("requestParams", &T::request_params),
               field("toolBatchSummary", &T::tool_batch_summary),
               field("queryEngineState", &T::query_engine_state));
