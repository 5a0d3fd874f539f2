// The JSON forms of the conversation-compaction rows (compactions, the per-conversation runtime
// state, tool-batch summaries), the arguments and answers of the compaction commands, and the
// row readers shared by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/statement.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::compaction {

// One compaction row in full; JSON held as text is parsed.
struct CompactionRecord {
  std::string id;
  std::string conversation_id;
  std::string project_id;
  std::string summary_text;
  json::Json summary_json;            // null when NULL or not JSON
  json::Json compacted_message_ids;   // [] when NULL or not JSON
  std::optional<std::string> boundary_message_id;
  std::int32_t source_message_count = 0;
  std::int32_t summarized_turn_count = 0;
  std::optional<std::int64_t> latest_tool_batch_summary_id;
  bool reactive_compact_used = false;
  std::int64_t token_estimate_before = 0;
  std::int64_t token_estimate_after = 0;
  std::optional<std::string> model_type;
  std::optional<std::string> model_version;
  std::string summary_hash;
  std::string created_at;
  std::string updated_at;
};

// The short form of the list: the stored texts, nothing parsed.
struct CompactionListItem {
  std::string id;
  std::string conversation_id;
  std::string project_id;
  std::string summary_text;
  std::optional<std::string> summary_json;
  std::string compacted_message_ids_json;
  std::optional<std::string> boundary_message_id;
  std::int32_t source_message_count = 0;
  std::int32_t summarized_turn_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct ConversationRuntimeState {
  std::string conversation_id;
  std::string project_id;
  std::optional<std::string> last_compaction_id;
  std::optional<std::string> last_compacted_message_id;
  std::string rolling_summary_text;
  json::Json rolling_summary_json;  // null when NULL or not JSON
  std::string rolling_summary_hash;
  std::int32_t summarized_turn_count = 0;
  bool reactive_compact_used = false;
  std::optional<std::int64_t> last_tool_batch_summary_id;
  std::string updated_at;
};

struct ToolBatchSummaryRecord {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string project_id;
  std::string source_message_id;
  json::Json tool_call_ids;  // [] when NULL or not JSON
  json::Json tool_names;     // [] when NULL or not JSON
  std::string summary_label;
  std::string summary_text;
  json::Json payload;  // null when NULL or not JSON
  std::optional<std::string> compacted_in_compaction_id;
  std::optional<std::string> compacted_at;
  std::string created_at;
  std::string updated_at;
};

// The argument "payload" of insert_tool_batch_summary (snake_case keys).
struct ToolBatchSummaryPayload {
  std::string conversation_id;
  std::string project_id;
  std::optional<std::string> source_message_id;
  std::optional<std::vector<std::string>> tool_call_ids;
  std::optional<std::vector<std::string>> tool_names;
  std::optional<std::string> summary_label;
  std::optional<std::string> summary_text;
  std::optional<json::Json> payload;  // null counts as not given
};

// The argument "payload" of run_compaction_transaction; every key but the two ids may be
// missing or null.
struct CompactionTransactionPayload {
  std::string conversation_id;
  std::string project_id;
  std::optional<std::string> compaction_id;
  std::optional<std::vector<std::string>> compacted_message_ids;
  std::optional<std::string> summary_text;
  std::optional<json::Json> summary_json;
  std::optional<std::string> boundary_message_id;
  std::optional<std::int32_t> source_message_count;
  std::optional<std::int32_t> summarized_turn_count;
  std::optional<std::vector<std::int64_t>> tool_batch_summary_ids;
  std::optional<bool> reactive_compact_used;
  std::optional<std::int64_t> token_estimate_before;
  std::optional<std::int64_t> token_estimate_after;
  std::optional<std::string> model_type;
  std::optional<std::string> model_version;
  std::optional<std::string> last_compacted_message_id;
};

// The turn request of prepare_turn_with_compaction: read whole, of which only the base
// messages and their ids are used.
struct PrepareTurnPayload {
  std::string session_key;
  std::string project_id;
  std::string server_url;
  std::vector<json::Json> base_messages;
  std::vector<std::string> base_message_ids;
  std::vector<json::Json> hydration_messages;
  std::string user_message;
  std::string model_type;
  std::string model_version;
  std::optional<std::int32_t> context_window_tokens;
  std::optional<std::string> agent_profile;
  std::optional<std::int32_t> content_type;
  std::optional<bool> use_tool_calls;
  std::optional<json::Json> runtime_config;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> skill_context;
  std::optional<json::Json> skill_meta;
  std::optional<std::int32_t> reactive_prompt_too_long_gap_tokens;
  std::optional<std::string> custom_system_prompt;
};

// ---- answers ---------------------------------------------------------------------------

struct CreatedCompactionReply {
  bool success = true;
  std::string id;
};

struct InsertedToolBatchSummaryReply {
  bool success = true;
  ToolBatchSummaryRecord summary;
};

struct MarkedToolBatchSummariesReply {
  bool success = true;
  std::int64_t updated_count = 0;
};

struct CompactionState {
  std::optional<ConversationRuntimeState> runtime_state;
  std::optional<CompactionRecord> latest_compaction;
  // The JSON array of ToolBatchSummaryRecord objects, written straight from the rows (a long
  // conversation has thousands): json::raw_json.
  json::Json pending_tool_batch_summaries;
};

struct CompactionStateReply {
  bool success = true;
  CompactionState state;
};

struct CompactionTransactionReply {
  bool success = true;
  CompactionRecord compaction;
  ConversationRuntimeState runtime_state;
};

struct UnappliedQueryEngineState {
  std::int64_t estimated_tokens = 0;
  std::int64_t pending_tool_summary_count = 0;
};

// A projection with nothing compacted: the base messages and ids as received.
struct UnappliedTurnProjection {
  bool compaction_applied = false;
  std::optional<std::string> compaction_id;  // always none
  UnappliedQueryEngineState query_engine_state;
  std::vector<json::Json> messages;
  std::vector<std::string> message_ids;
};

// ---- row readers -----------------------------------------------------------------------

// Exactly one JSON value with blanks around it allowed; none for absent or unreadable text.
std::optional<json::Json> parse_optional_json_text(const std::optional<std::string>& text);

// The current UTC time as 2024-03-05T07:08:09.123Z (milliseconds cut, not rounded).
std::string utc_timestamp_millis();

// Each reader takes the columns of its record in the order of the record's fields; a column
// that breaks its type throws the statement layer's failure.
CompactionRecord compaction_record_from_row(const db::Row& row);
CompactionListItem compaction_list_item_from_row(const db::Row& row);
ConversationRuntimeState runtime_state_from_row(const db::Row& row);
ToolBatchSummaryRecord tool_batch_summary_from_row(const db::Row& row);
// The compact JSON text of the row's ToolBatchSummaryRecord appended to out, with the reader's
// column rules, without building the record.
void write_tool_batch_summary_row(std::string& out, const db::Row& row);

// The column lists the readers take, in order, for the statements that feed them.
inline constexpr std::string_view kCompactionRecordColumns =
    "id, conversation_id, project_id, summary_text, summary_json, compacted_message_ids_json, "
    "boundary_message_id, source_message_count, summarized_turn_count, "
    "latest_tool_batch_summary_id, reactive_compact_used, token_estimate_before, "
    "token_estimate_after, model_type, model_version, summary_hash, created_at, updated_at";
inline constexpr std::string_view kCompactionListColumns =
    "id, conversation_id, project_id, summary_text, summary_json, compacted_message_ids_json, "
    "boundary_message_id, source_message_count, summarized_turn_count, created_at, updated_at";
inline constexpr std::string_view kRuntimeStateColumns =
    "conversation_id, project_id, last_compaction_id, last_compacted_message_id, "
    "rolling_summary_text, rolling_summary_json, rolling_summary_hash, summarized_turn_count, "
    "reactive_compact_used, last_tool_batch_summary_id, updated_at";
inline constexpr std::string_view kToolBatchSummaryColumns =
    "id, conversation_id, project_id, source_message_id, tool_call_ids_json, tool_names_json, "
    "summary_label, summary_text, payload_json, compacted_in_compaction_id, compacted_at, "
    "created_at, updated_at";

}  // namespace halcyra::compaction

HALCYRA_RECORD(halcyra::compaction::CompactionRecord, "CompactionRecord",
               field("id", &T::id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("summary_text", &T::summary_text),
               field("summary_json", &T::summary_json),
               field("compacted_message_ids", &T::compacted_message_ids),
               field("boundary_message_id", &T::boundary_message_id),
               field("source_message_count", &T::source_message_count),
               field("summarized_turn_count", &T::summarized_turn_count),
               field("latest_tool_batch_summary_id", &T::latest_tool_batch_summary_id),
               field("reactive_compact_used", &T::reactive_compact_used),
               field("token_estimate_before", &T::token_estimate_before),
               field("token_estimate_after", &T::token_estimate_after),
               field("model_type", &T::model_type), field("model_version", &T::model_version),
               field("summary_hash", &T::summary_hash), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::compaction::CompactionListItem, "CompactionListItem",
               field("id", &T::id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("summary_text", &T::summary_text),
               field("summary_json", &T::summary_json),
               field("compacted_message_ids_json", &T::compacted_message_ids_json),
               field("boundary_message_id", &T::boundary_message_id),
               field("source_message_count", &T::source_message_count),
               field("summarized_turn_count", &T::summarized_turn_count),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::compaction::ConversationRuntimeState, "ConversationRuntimeState",
               field("conversation_id", &T::conversation_id), field("project_id", &T::project_id),
               field("last_compaction_id", &T::last_compaction_id),
               field("last_compacted_message_id", &T::last_compacted_message_id),
               field("rolling_summary_text", &T::rolling_summary_text),
               field("rolling_summary_json", &T::rolling_summary_json),
               field("rolling_summary_hash", &T::rolling_summary_hash),
               field("summarized_turn_count", &T::summarized_turn_count),
               field("reactive_compact_used", &T::reactive_compact_used),
               field("last_tool_batch_summary_id", &T::last_tool_batch_summary_id),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::compaction::ToolBatchSummaryRecord, "ToolBatchSummaryRecord",
               field("id", &T::id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id),
               field("source_message_id", &T::source_message_id),
               field("tool_call_ids", &T::tool_call_ids), field("tool_names", &T::tool_names),
               field("summary_label", &T::summary_label), field("summary_text", &T::summary_text),
               field("payload", &T::payload),
               field("compacted_in_compaction_id", &T::compacted_in_compaction_id),
               field("compacted_at", &T::compacted_at), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::compaction::ToolBatchSummaryPayload, "ToolBatchSummaryPayload",
               field("conversation_id", &T::conversation_id), field("project_id", &T::project_id),
               field("source_message_id", &T::source_message_id),
               field("tool_call_ids", &T::tool_call_ids), field("tool_names", &T::tool_names),
               field("summary_label", &T::summary_label), field("summary_text", &T::summary_text),
               field("payload", &T::payload));
HALCYRA_RECORD(halcyra::compaction::CompactionTransactionPayload,
               "CompactionTransactionPayload", field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("compaction_id", &T::compaction_id),
               field("compacted_message_ids", &T::compacted_message_ids),
               field("summary_text", &T::summary_text), field("summary_json", &T::summary_json),
               field("boundary_message_id", &T::boundary_message_id),
               field("source_message_count", &T::source_message_count),
               field("summarized_turn_count", &T::summarized_turn_count),
               field("tool_batch_summary_ids", &T::tool_batch_summary_ids),
               field("reactive_compact_used", &T::reactive_compact_used),
               field("token_estimate_before", &T::token_estimate_before),
               field("token_estimate_after", &T::token_estimate_after),
               field("model_type", &T::model_type), field("model_version", &T::model_version),
               field("last_compacted_message_id", &T::last_compacted_message_id));
HALCYRA_RECORD(halcyra::compaction::PrepareTurnPayload, "PrepareTurnPayload",
               field("sessionKey", &T::session_key), field("projectId", &T::project_id),
               field("serverUrl", &T::server_url), field("baseMessages", &T::base_messages),
               field("baseMessageIds", &T::base_message_ids),
               field("hydrationMessages", &T::hydration_messages),
               field("userMessage", &T::user_message), field("modelType", &T::model_type),
               field("modelVersion", &T::model_version),
               field("contextWindowTokens", &T::context_window_tokens),
               field("agentProfile", &T::agent_profile), field("contentType", &T::content_type),
               field("useToolCalls", &T::use_tool_calls),
               field("runtimeConfig", &T::runtime_config), field("skills", &T::skills),
               field("allowedTools", &T::allowed_tools), field("skillContext", &T::skill_context),
               field("skillMeta", &T::skill_meta),
               field("reactivePromptTooLongGapTokens", &T::reactive_prompt_too_long_gap_tokens),
               field("customSystemPrompt", &T::custom_system_prompt));
HALCYRA_RECORD(halcyra::compaction::CreatedCompactionReply, "CreatedCompactionReply",
               field("success", &T::success), field("id", &T::id));
HALCYRA_RECORD(halcyra::compaction::InsertedToolBatchSummaryReply,
               "InsertedToolBatchSummaryReply", field("success", &T::success),
               field("summary", &T::summary));
HALCYRA_RECORD(halcyra::compaction::MarkedToolBatchSummariesReply,
               "MarkedToolBatchSummariesReply", field("success", &T::success),
               field("updatedCount", &T::updated_count));
HALCYRA_RECORD(halcyra::compaction::CompactionState, "CompactionState",
               field("runtimeState", &T::runtime_state),
               field("latestCompaction", &T::latest_compaction),
               field("pendingToolBatchSummaries", &T::pending_tool_batch_summaries));
HALCYRA_RECORD(halcyra::compaction::CompactionStateReply, "CompactionStateReply",
               field("success", &T::success), field("state", &T::state));
HALCYRA_RECORD(halcyra::compaction::CompactionTransactionReply,
               "CompactionTransactionReply", field("success", &T::success),
               field("compaction", &T::compaction), field("runtimeState", &T::runtime_state));
HALCYRA_RECORD(halcyra::compaction::UnappliedQueryEngineState, "UnappliedQueryEngineState",
               field("estimatedTokens", &T::estimated_tokens),
               field("pendingToolSummaryCount", &T::pending_tool_summary_count));
HALCYRA_RECORD(halcyra::compaction::UnappliedTurnProjection, "UnappliedTurnProjection",
               field("compactionApplied", &T::compaction_applied),
               field("compactionId", &T::compaction_id),
               field("queryEngineState", &T::query_engine_state),
               field("messages", &T::messages), field("messageIds", &T::message_ids));
