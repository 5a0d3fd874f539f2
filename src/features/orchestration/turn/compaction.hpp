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
                                     std::uint64_t user_message_tokens, std::uint64_t overhead_tokens);

// Runs of messages, each opened by a user message without a "tool_call_id" key.
std::vector<std::vector<json::Json>> group_messages_into_turns(const std::vector<json::Json>& messages);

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

}  // namespace halcyra::orchestration
