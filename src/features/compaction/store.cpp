#include "features/compaction/store.hpp"

#include "platform/system/digest.hpp"
#include "util/ids.hpp"

namespace halcyra::compaction {

namespace {

std::string select_from(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += '\n';
  sql += rest;
  return sql;
}

std::string string_array_text(const std::vector<std::string>& items) {
  return json::dump(json::encode(items));
}

constexpr const char* kMarkSummary =
    "UPDATE tool_batch_summaries SET compacted_in_compaction_id = ?1, compacted_at = ?2, "
    "updated_at = ?2 WHERE id = ?3";
constexpr const char* kMarkConversationSummary =
    "UPDATE tool_batch_summaries SET compacted_in_compaction_id = ?1, compacted_at = ?2, "
    "updated_at = ?2 WHERE id = ?3 AND conversation_id = ?4";

// Marks the summaries one statement each and counts the rows changed. With a conversation,
// only that conversation's summaries are marked.
std::int64_t mark_summaries(db::Connection& connection,
                            const std::vector<std::int64_t>& summary_ids,
                            const std::string& compaction_id, const std::string& timestamp,
                            const std::optional<std::string>& conversation_id) {
  std::int64_t count = 0;
  db::CachedStatement statement =
      connection.prepare_cached(conversation_id ? kMarkConversationSummary : kMarkSummary);
  for (std::int64_t id : summary_ids) {
    if (conversation_id)
      statement->bind_all(compaction_id, timestamp, id, *conversation_id);
    else
      statement->bind_all(compaction_id, timestamp, id);
    count += statement->execute();
  }
  return count;
}

CompactionRecord read_compaction(db::Connection& connection, const std::string& id) {
  db::Statement statement = connection.prepare(
      select_from(kCompactionRecordColumns, "FROM conversation_compactions WHERE id = ?1 LIMIT 1"));
  statement.bind_all(id);
  return statement.query_row(compaction_record_from_row);
}

ConversationRuntimeState read_runtime_state(db::Connection& connection,
                                            const std::string& conversation_id,
                                            const std::string& project_id) {
  db::Statement statement = connection.prepare(select_from(
      kRuntimeStateColumns,
      "FROM conversation_runtime_state WHERE conversation_id = ?1 AND project_id = ?2 LIMIT 1"));
  statement.bind_all(conversation_id, project_id);
  return statement.query_row(runtime_state_from_row);
}

// A read whose failure, like its missing row, gives none.
template <class F>
auto none_on_failure(F read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string create_compaction(db::Connection& connection, const NewCompaction& compaction) {
  std::string id = util::new_uuid_v4();
  connection.execute(
      "INSERT INTO conversation_compactions (id, conversation_id, project_id, summary_text, "
      "summary_json, compacted_message_ids_json, boundary_message_id, source_message_count, "
      "summarized_turn_count)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, compaction.conversation_id, compaction.project_id, compaction.summary_text,
      compaction.summary_json, compaction.compacted_message_ids_json.value_or("[]"),
      compaction.boundary_message_id, compaction.source_message_count,
      compaction.summarized_turn_count);
  return id;
}

std::vector<CompactionListItem> list_compactions(db::Connection& connection,
                                                 const std::string& conversation_id) {
  db::Statement statement = connection.prepare(select_from(
      kCompactionListColumns,
      "FROM conversation_compactions WHERE conversation_id = ?1 ORDER BY created_at DESC"));
  statement.bind_all(conversation_id);
  return statement.query_map(compaction_list_item_from_row);
}

ToolBatchSummaryRecord insert_tool_batch_summary(db::Connection& connection,
                                                 const ToolBatchSummaryPayload& payload) {
  static const std::vector<std::string> kNone;
  std::string timestamp = utc_timestamp_millis();
  std::optional<std::string> payload_json;
  if (payload.payload) payload_json = json::dump(*payload.payload);
  connection.execute(
      "INSERT INTO tool_batch_summaries (conversation_id, project_id, source_message_id, "
      "tool_call_ids_json, tool_names_json, summary_label, summary_text, payload_json, created_at, "
      "updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      payload.conversation_id, payload.project_id, payload.source_message_id.value_or(""),
      string_array_text(payload.tool_call_ids.value_or(kNone)),
      string_array_text(payload.tool_names.value_or(kNone)), payload.summary_label.value_or(""),
      payload.summary_text.value_or(""), payload_json, timestamp, timestamp);
  std::int64_t id = connection.last_insert_rowid();
  db::Statement statement = connection.prepare(
      select_from(kToolBatchSummaryColumns, "FROM tool_batch_summaries WHERE id = ?1 LIMIT 1"));
  statement.bind_all(id);
  return statement.query_row(tool_batch_summary_from_row);
}

std::int64_t mark_tool_batch_summaries(db::Connection& connection,
                                       const std::vector<std::int64_t>& summary_ids,
                                       const std::string& compaction_id) {
  std::string timestamp = utc_timestamp_millis();
  std::optional<std::string> conversation_id = connection.query_optional_value<std::string>(
      "SELECT conversation_id FROM conversation_compactions WHERE id = ?1 LIMIT 1", compaction_id);
  return mark_summaries(connection, summary_ids, compaction_id, timestamp, conversation_id);
}

CompactionState read_compaction_state(db::Connection& connection,
                                      const std::string& conversation_id,
                                      const std::string& project_id) {
  CompactionState state;
  state.runtime_state =
      none_on_failure([&] { return read_runtime_state(connection, conversation_id, project_id); });
  state.latest_compaction = none_on_failure([&] {
    db::Statement statement = connection.prepare(select_from(
        kCompactionRecordColumns,
        "FROM conversation_compactions WHERE conversation_id = ?1 AND project_id = ?2 ORDER BY "
        "created_at DESC LIMIT 1"));
    statement.bind_all(conversation_id, project_id);
    return statement.query_row(compaction_record_from_row);
  });
  db::CachedStatement pending = connection.prepare_cached(select_from(
      kToolBatchSummaryColumns,
      "FROM tool_batch_summaries WHERE conversation_id = ?1 AND project_id = ?2 AND "
      "compacted_in_compaction_id IS NULL ORDER BY created_at ASC"));
  pending->bind_all(conversation_id, project_id);
  // Each row is written into a small buffer first: the writers grow the string they append to
  // by doubling it, which on the whole array would fill megabytes per row.
  std::string text = "[";
  std::string row_text;
  pending->for_each([&](const db::Row& row) {
    row_text.clear();
    write_tool_batch_summary_row(row_text, row);
    if (text.size() > 1) text += ',';
    text += row_text;
  });
  text += ']';
  state.pending_tool_batch_summaries = json::raw_json(text);
  return state;
}

std::string compaction_summary_hash(const CompactionTransactionPayload& payload) {
  json::Json hashed = json::Json::object();
  hashed["conversationId"] = payload.conversation_id;
  hashed["projectId"] = payload.project_id;
  hashed["summaryText"] = payload.summary_text.value_or("");
  hashed["summaryJson"] = payload.summary_json ? *payload.summary_json : json::Json(nullptr);
  hashed["compactedMessageIds"] =
      json::encode(payload.compacted_message_ids.value_or(std::vector<std::string>{}));
  return platform::md5_hex(json::dump(hashed));
}

CompactionTransactionReply run_compaction_transaction(db::Connection& connection,
                                                      const CompactionTransactionPayload& payload) {
  static const std::vector<std::string> kNoIds;
  static const std::vector<std::int64_t> kNoSummaries;
  const std::string compaction_id =
      payload.compaction_id ? *payload.compaction_id : util::new_uuid_v4();
  const std::string timestamp = utc_timestamp_millis();
  const std::string hash = compaction_summary_hash(payload);
  const std::vector<std::string>& message_ids =
      payload.compacted_message_ids ? *payload.compacted_message_ids : kNoIds;
  const std::vector<std::int64_t>& summary_ids =
      payload.tool_batch_summary_ids ? *payload.tool_batch_summary_ids : kNoSummaries;
  const std::string summary_text = payload.summary_text.value_or("");
  std::optional<std::string> summary_json;
  if (payload.summary_json) summary_json = json::dump(*payload.summary_json);
  const std::int32_t source_count =
      payload.source_message_count.value_or(static_cast<std::int32_t>(message_ids.size()));
  const std::int32_t turn_count = payload.summarized_turn_count.value_or(0);
  std::optional<std::int64_t> latest_summary;
  if (!summary_ids.empty()) latest_summary = summary_ids.back();
  const std::int32_t reactive = payload.reactive_compact_used.value_or(false) ? 1 : 0;
  std::string last_message = !message_ids.empty() ? message_ids.back()
                                                  : payload.last_compacted_message_id.value_or("");

  connection.transaction([&] {
    connection.execute(
        "INSERT INTO conversation_compactions (id, conversation_id, project_id, summary_text, "
        "summary_json, compacted_message_ids_json, boundary_message_id, source_message_count, "
        "summarized_turn_count, latest_tool_batch_summary_id, reactive_compact_used, "
        "token_estimate_before, token_estimate_after, model_type, model_version, summary_hash, "
        "created_at, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18)",
        compaction_id, payload.conversation_id, payload.project_id, summary_text, summary_json,
        string_array_text(message_ids), payload.boundary_message_id.value_or(""), source_count,
        turn_count, latest_summary, reactive, payload.token_estimate_before.value_or(0),
        payload.token_estimate_after.value_or(0), payload.model_type.value_or(""),
        payload.model_version.value_or(""), hash, timestamp, timestamp);
    connection.execute(
        "INSERT INTO conversation_runtime_state (conversation_id, project_id, last_compaction_id, "
        "last_compacted_message_id, rolling_summary_text, rolling_summary_json, "
        "rolling_summary_hash, summarized_turn_count, reactive_compact_used, "
        "last_tool_batch_summary_id, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11)\nON CONFLICT(conversation_id) DO UPDATE SET project_id = excluded.project_id, "
        "last_compaction_id = excluded.last_compaction_id, last_compacted_message_id = "
        "excluded.last_compacted_message_id, rolling_summary_text = excluded.rolling_summary_text, "
        "rolling_summary_json = excluded.rolling_summary_json, rolling_summary_hash = "
        "excluded.rolling_summary_hash, summarized_turn_count = excluded.summarized_turn_count, "
        "reactive_compact_used = excluded.reactive_compact_used, last_tool_batch_summary_id = "
        "excluded.last_tool_batch_summary_id, updated_at = excluded.updated_at",
        payload.conversation_id, payload.project_id, compaction_id, last_message, summary_text,
        summary_json, hash, turn_count, reactive, latest_summary, timestamp);
    // A compaction absorbs only summaries of its own conversation.
    mark_summaries(connection, summary_ids, compaction_id, timestamp, payload.conversation_id);
  });

  return CompactionTransactionReply{
      true, read_compaction(connection, compaction_id),
      read_runtime_state(connection, payload.conversation_id, payload.project_id)};
}

}  // namespace halcyra::compaction
