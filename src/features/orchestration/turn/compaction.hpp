// Keeping a long conversation within the model's window: the token budget of a turn, a local
// structured summary of older turns, and the projection that replaces them by one summary
// message and clears old tool results. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::orchestration {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Per message: compact JSON bytes / 2, at least 1; summed.
std::uint64_t estimate_message_tokens(const std::vector<json::Json>& messages);
// Bytes / 4, at least 1.
std::uint64_t estimate_user_message_tokens(std::string_view user_message);

struct ContextBudget {
  std::uint64_t window = 0;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t effective_window = 0;
  std::uint64_t soft_limit = 0;
  std::uint64_t blocking_limit = 0;
  std::size_t max_kept_turns = 4;
  bool should_compact = false;
};

ContextBudget compute_context_budget(std::string_view model_type, std::string_view model_version,
                                     std::optional<std::uint32_t> context_window,
                                     const std::vector<json::Json>& messages,
                                     std::uint64_t user_message_tokens,
                                     std::uint64_t overhead_tokens);

// The same from the base messages' estimate already made.
ContextBudget compute_context_budget_from_estimate(std::string_view model_type,
                                                   std::string_view model_version,
                                                   std::optional<std::uint32_t> context_window,
                                                   std::uint64_t message_tokens,
                                                   std::uint64_t user_message_tokens,
                                                   std::uint64_t overhead_tokens);

// Runs of messages, each opened by a user message without a "tool_call_id" key.
std::vector<std::vector<json::Json>> group_messages_into_turns(
    const std::vector<json::Json>& messages);

// The plain text fragments of a chat message's walked keys.
void collect_json_texts(const json::Json& value, std::vector<std::string>& out);
json::Json build_structured_compaction_summary(const std::vector<std::vector<json::Json>>& turns,
                                               std::string_view user_message);
std::string render_compaction_summary_text(const json::Json& summary);

// The text fragments of a value joined with line feeds.
std::string json_value_text(const json::Json& value);

// The fallback label and text of one finished tool batch, its tools and touched files, and the
// request that asks the model for a short label.
json::Json build_tool_batch_summary_request(const std::vector<std::string>& tool_names,
                                            const std::vector<json::Json>& tool_inputs,
                                            const std::vector<json::Json>& tool_outputs,
                                            const std::optional<std::string>& assistant_text);

struct TurnProjection {
  std::vector<json::Json> messages;
  json::Json query_engine_state;
  std::optional<json::Json> compaction_payload;
};

struct ProjectionInput {
  const std::vector<json::Json>& base_messages;
  const std::vector<std::string>& base_message_ids;
  std::string_view user_message;
  const std::optional<json::Json>& compaction_state;
  std::string_view model_type;
  std::string_view model_version;
  std::optional<std::uint32_t> context_window;
  std::uint64_t overhead_tokens = 0;
  std::optional<std::uint32_t> reactive_gap;
};

TurnProjection project_compaction_state(const ProjectionInput& input);

// The model's answers merged into what the front end stores. Each throws util::Error with the
// final text when the answer is empty or the object is not one.
//
// The compaction answer with its first analysis block dropped, its first summary block written
// as "Summary:" and its content, blank-line runs folded, as the payload's summary_text; the
// trimmed answer as summary_json.raw_compact_summary.
json::Json resolve_compaction_summary(const json::Json& compaction_payload,
                                      std::string_view raw_summary_text);
// The trimmed label answer as summary_label, and as summary_text when the proposal has none.
json::Json resolve_tool_batch_summary(const json::Json& tool_batch_summary,
                                      std::string_view raw_summary_text);

struct OrchestrationResolveCompactionSummaryParams {
  json::Json compaction_payload;
  std::string raw_summary_text;
};

struct OrchestrationResolveToolBatchSummaryParams {
  json::Json tool_batch_summary;
  std::string raw_summary_text;
};

}  // namespace halcyra::orchestration

HALCYRA_RECORD(halcyra::orchestration::OrchestrationResolveCompactionSummaryParams,
               "OrchestrationResolveCompactionSummaryParams",
               field("compactionPayload", &T::compaction_payload),
               field("rawSummaryText", &T::raw_summary_text));
HALCYRA_RECORD(halcyra::orchestration::OrchestrationResolveToolBatchSummaryParams,
               "OrchestrationResolveToolBatchSummaryParams",
               field("toolBatchSummary", &T::tool_batch_summary),
               field("rawSummaryText", &T::raw_summary_text));
