#include "features/chat_message/chat_message_record.hpp"

#include <filesystem>
#include <system_error>

#include "app/out_of_memory.hpp"

namespace halcyra::chat_message {

namespace {

// The parsed JSON of a stored text, or nothing for no text or text that is not JSON.
std::optional<json::Json> parse_quietly(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

// object.outer.inner, then data.inner, then the top-level fallback, each only as a string.
std::optional<std::string> content_member(const std::optional<std::string>& result_data,
                                          std::string_view inner, std::string_view fallback) {
  auto value = parse_quietly(result_data);
  if (!value || !value->is_object()) return std::nullopt;
  for (std::string_view outer : {"diffData", "data"}) {
    const json::Json* nested = json::find_member(*value, outer);
    if (nested) {
      if (auto found = string_member(*nested, inner)) return found;
    }
  }
  return string_member(*value, fallback);
}

}  // namespace

ChatMessageRecord chat_message_record_from_row(const db::Row& row) {
  return ChatMessageRecord{row.get<std::int64_t>(0),
                           row.get<std::string>(1),
                           row.get<std::string>(2),
                           row.get<std::optional<std::string>>(3),
                           row.get<std::optional<std::string>>(4),
                           row.get<std::string>(5),
                           row.get<std::optional<std::string>>(6),
                           row.get<std::optional<std::string>>(7),
                           row.get<std::optional<std::int64_t>>(8),
                           row.get<std::optional<std::string>>(9)};
}

std::optional<std::string> string_member(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const json::Json* member = json::find_member(value, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> normalize_edit_result_data(
    const std::optional<std::string>& name, const std::optional<std::string>& result_data) {
  if (!name || *name != "Edit" || !result_data) return result_data;
  auto parsed = parse_quietly(result_data);
  if (!parsed) return result_data;
  return json::dump(*parsed);
}

bool result_data_failed(const std::optional<std::string>& result_data) {
  auto value = parse_quietly(result_data);
  if (!value || !value->is_object()) return false;
  const json::Json* success = json::find_member(*value, "success");
  return success && success->is_boolean() && !success->get<bool>();
}

bool record_failed(const ChatMessageRecord& record) {
  return result_data_failed(record.result_data);
}

std::optional<std::string> extract_file_path(const std::optional<std::string>& arguments) {
  auto value = parse_quietly(arguments);
  if (!value) return std::nullopt;
  if (auto path = string_member(*value, "file_path")) return path;
  return string_member(*value, "filePath");
}

std::optional<std::string> extract_original_content(const std::optional<std::string>& result_data) {
  return content_member(result_data, "originalContent", "old_content");
}

std::optional<std::string> extract_modified_content(const std::optional<std::string>& result_data) {
  return content_member(result_data, "modifiedContent", "new_content");
}

std::optional<std::string> extract_written_content(const std::optional<std::string>& result_data) {
  auto value = parse_quietly(result_data);
  if (!value) return std::nullopt;
  if (auto data = string_member(*value, "data")) return data;
  return string_member(*value, "content");
}

void create_parent_dirs(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(parent, ignored);
}

std::vector<std::string> list_message_ids_from(db::Connection& connection,
                                               const std::string& message_id) {
  struct Anchor {
    std::string project_id;
    std::optional<std::string> conversation_id;
    std::string created_at;
  };
  db::Statement anchor_query = connection.prepare(
      "SELECT project_id, conversation_id, created_at FROM conversation_messages WHERE "
      "message_id = ?1");
  anchor_query.bind_all(message_id);
  auto anchor = anchor_query.query_optional([](const db::Row& row) {
    return Anchor{row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                  row.get<std::string>(2)};
  });
  if (!anchor) return {};
  db::Statement later = connection.prepare(
      "SELECT message_id FROM conversation_messages\n"
      "         WHERE project_id = ?1\n"
      "           AND conversation_id IS ?2\n"
      "           AND created_at >= ?3\n"
      "         ORDER BY created_at DESC");
  later.bind_all(anchor->project_id, anchor->conversation_id, anchor->created_at);
  return later.query_map([](const db::Row& row) { return row.get<std::string>(0); });
}

}  // namespace halcyra::chat_message
