#include "features/compaction/records.hpp"

#include <chrono>

#include "util/time.hpp"

namespace halcyra::compaction {

namespace {

json::Json parsed_or(const db::Row& row, int index, json::Json fallback) {
  std::optional<json::Json> parsed =
      parse_optional_json_text(row.get<std::optional<std::string>>(index));
  return parsed ? std::move(*parsed) : std::move(fallback);
}

}  // namespace

std::optional<json::Json> parse_optional_json_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::string utc_timestamp_millis() {
  return util::format_rfc3339_millis_z(std::chrono::system_clock::now());
}

CompactionRecord compaction_record_from_row(const db::Row& row) {
  CompactionRecord record;
  record.id = row.get<std::string>(0);
  record.conversation_id = row.get<std::string>(1);
  record.project_id = row.get<std::string>(2);
  record.summary_text = row.get<std::string>(3);
  record.summary_json = parsed_or(row, 4, nullptr);
  record.compacted_message_ids = parsed_or(row, 5, json::Json::array());
  record.boundary_message_id = row.get<std::optional<std::string>>(6);
  record.source_message_count = row.get<std::int32_t>(7);
  record.summarized_turn_count = row.get<std::int32_t>(8);
  record.latest_tool_batch_summary_id = row.get<std::optional<std::int64_t>>(9);
  record.reactive_compact_used = row.get<std::int32_t>(10) != 0;
  record.token_estimate_before = row.get<std::int64_t>(11);
  record.token_estimate_after = row.get<std::int64_t>(12);
  record.model_type = row.get<std::optional<std::string>>(13);
  record.model_version = row.get<std::optional<std::string>>(14);
  record.summary_hash = row.get<std::string>(15);
  record.created_at = row.get<std::string>(16);
  record.updated_at = row.get<std::string>(17);
  return record;
}

CompactionListItem compaction_list_item_from_row(const db::Row& row) {
  CompactionListItem item;
  item.id = row.get<std::string>(0);
  item.conversation_id = row.get<std::string>(1);
  item.project_id = row.get<std::string>(2);
  item.summary_text = row.get<std::string>(3);
  item.summary_json = row.get<std::optional<std::string>>(4);
  item.compacted_message_ids_json = row.get<std::string>(5);
  item.boundary_message_id = row.get<std::optional<std::string>>(6);
  item.source_message_count = row.get<std::int32_t>(7);
  item.summarized_turn_count = row.get<std::int32_t>(8);
  item.created_at = row.get<std::string>(9);
  item.updated_at = row.get<std::string>(10);
  return item;
}

ConversationRuntimeState runtime_state_from_row(const db::Row& row) {
  ConversationRuntimeState state;
  state.conversation_id = row.get<std::string>(0);
  state.project_id = row.get<std::string>(1);
  state.last_compaction_id = row.get<std::optional<std::string>>(2);
  state.last_compacted_message_id = row.get<std::optional<std::string>>(3);
  state.rolling_summary_text = row.get<std::string>(4);
  state.rolling_summary_json = parsed_or(row, 5, nullptr);
  state.rolling_summary_hash = row.get<std::string>(6);
  state.summarized_turn_count = row.get<std::int32_t>(7);
  state.reactive_compact_used = row.get<std::int32_t>(8) != 0;
  state.last_tool_batch_summary_id = row.get<std::optional<std::int64_t>>(9);
  state.updated_at = row.get<std::string>(10);
  return state;
}

ToolBatchSummaryRecord tool_batch_summary_from_row(const db::Row& row) {
  ToolBatchSummaryRecord record;
  record.id = row.get<std::int64_t>(0);
  record.conversation_id = row.get<std::string>(1);
  record.project_id = row.get<std::string>(2);
  record.source_message_id = row.get<std::string>(3);
  record.tool_call_ids = parsed_or(row, 4, json::Json::array());
  record.tool_names = parsed_or(row, 5, json::Json::array());
  record.summary_label = row.get<std::string>(6);
  record.summary_text = row.get<std::string>(7);
  record.payload = parsed_or(row, 8, nullptr);
  record.compacted_in_compaction_id = row.get<std::optional<std::string>>(9);
  record.compacted_at = row.get<std::optional<std::string>>(10);
  record.created_at = row.get<std::string>(11);
  record.updated_at = row.get<std::string>(12);
  return record;
}

namespace {

void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void write_text(std::string& out, const std::string& text) { json::write_string(out, text); }

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::write_string(out, *text);
  else
    out += "null";
}

// True for a compact array of strings of printable ASCII without escapes (["a","b"], []): the
// form the insert writes for tool-call ids and names, which reads back as the same text.
bool is_plain_string_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::size_t i = 1;
  if (i == text.size() - 1) return true;
  while (true) {
    if (text[i++] != '"') return false;
    while (i < text.size() && text[i] != '"') {
      char c = text[i++];
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (i >= text.size() - 1) return false;
    ++i;  // the closing quote
    if (i == text.size() - 1) return true;
    if (text[i++] != ',') return false;
  }
}

void write_parsed_or(std::string& out, const db::Row& row, int index, std::string_view fallback) {
  std::optional<std::string> text = row.get<std::optional<std::string>>(index);
  if (text && is_plain_string_array(*text)) {
    out += *text;
    return;
  }
  std::optional<json::Json> parsed = parse_optional_json_text(text);
  if (parsed)
    json::dump_to(out, *parsed);
  else
    out += fallback;
}

}  // namespace

void write_tool_batch_summary_row(std::string& out, const db::Row& row) {
  out += '{';
  write_key(out, "id");
  out += std::to_string(row.get<std::int64_t>(0));
  out += ',';
  write_key(out, "conversation_id");
  write_text(out, row.get<std::string>(1));
  out += ',';
  write_key(out, "project_id");
  write_text(out, row.get<std::string>(2));
  out += ',';
  write_key(out, "source_message_id");
  write_text(out, row.get<std::string>(3));
  out += ',';
  write_key(out, "tool_call_ids");
  write_parsed_or(out, row, 4, "[]");
  out += ',';
  write_key(out, "tool_names");
  write_parsed_or(out, row, 5, "[]");
  out += ',';
  write_key(out, "summary_label");
  write_text(out, row.get<std::string>(6));
  out += ',';
  write_key(out, "summary_text");
  write_text(out, row.get<std::string>(7));
  out += ',';
  write_key(out, "payload");
  write_parsed_or(out, row, 8, "null");
  out += ',';
  write_key(out, "compacted_in_compaction_id");
  write_optional_text(out, row.get<std::optional<std::string>>(9));
  out += ',';
  write_key(out, "compacted_at");
  write_optional_text(out, row.get<std::optional<std::string>>(10));
  out += ',';
  write_key(out, "created_at");
  write_text(out, row.get<std::string>(11));
  out += ',';
  write_key(out, "updated_at");
  write_text(out, row.get<std::string>(12));
  out += '}';
}

}  // namespace halcyra::compaction
