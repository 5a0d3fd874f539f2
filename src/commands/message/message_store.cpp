#include "commands/message/message_store.hpp"

#include <vector>

#include "commands/chat_message/chat_message_store.hpp"
#include "util/ids.hpp"

namespace halcyra::commands::message {

namespace {

constexpr const char* kRecordSelect =
    "SELECT message_id, conversation_id, project_id, user_message, canonical_turn_json, "
    "canonical_turn_hash, operation_id, created_at, updated_at\n";

json::Json optional_text(const db::Row& row, int index) {
  auto text = row.get<std::optional<std::string>>(index);
  return text ? json::Json(*text) : json::Json(nullptr);
}

// ConversationMessageRecord: the nine columns in order, NULL as null.
json::Json message_record_from_row(const db::Row& row) {
  json::Json record = json::Json::object();
  auto& members = record.get_ref<json::Json::object_t&>();
  members.reserve(10);
  members.emplace_back("message_id", row.get<std::string>(0));
  members.emplace_back("conversation_id", optional_text(row, 1));
  members.emplace_back("project_id", row.get<std::string>(2));
  members.emplace_back("user_message", optional_text(row, 3));
  members.emplace_back("canonical_turn_json", optional_text(row, 4));
  members.emplace_back("canonical_turn_hash", optional_text(row, 5));
  members.emplace_back("operation_id", optional_text(row, 6));
  members.emplace_back("created_at", row.get<std::string>(7));
  members.emplace_back("updated_at", row.get<std::string>(8));
  return record;
}

std::optional<std::string> string_member(const json::Json& update, std::string_view key) {
  if (!update.is_object()) return std::nullopt;
  const json::Json* member = json::find_member(update, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

json::Json add_message(db::Connection& connection, const CreateMessageParams& params) {
  std::string message_id = params.message_id ? *params.message_id : util::new_uuid_v4();
  connection.execute(
      "INSERT INTO conversation_messages (message_id, conversation_id, project_id, user_message, "
      "canonical_turn_json, canonical_turn_hash, operation_id)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7)",
      message_id, params.conversation_id, params.project_id, params.user_message,
      params.canonical_turn_json, params.canonical_turn_hash, params.operation_id);
  connection.execute(
      "UPDATE conversations SET updated_at = datetime('now') WHERE conversation_id = ?1",
      params.conversation_id);
  db::Statement read_back = connection.prepare(std::string(kRecordSelect) +
                                               "FROM conversation_messages WHERE message_id = ?1");
  read_back.bind_all(message_id);
  json::Json record = read_back.query_row(message_record_from_row);
  record.erase("project_id");
  return json::Json::object({{"success", true}, {"message", std::move(record)}});
}

json::Json get_message(db::Connection& connection, const std::string& message_id) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) +
                                               "FROM conversation_messages WHERE message_id = ?1");
  try {
    statement.bind_all(message_id);
    auto record = statement.query_optional(message_record_from_row);
    return record ? std::move(*record) : json::Json(nullptr);
  } catch (const db::SqliteError&) {
    return nullptr;  // a row that cannot be read counts as missing
  }
}

json::Json update_message(db::Connection& connection, const std::string& message_id,
                          const json::Json& update) {
  for (const char* column : {"user_message", "canonical_turn_json"}) {
    if (auto value = string_member(update, column))
      connection.execute("UPDATE conversation_messages SET " + std::string(column) +
                             " = ?1, updated_at = datetime('now') WHERE message_id = ?2",
                         *value, message_id);
  }
  return json::Json::object({{"success", true}});
}

json::Json list_conversation_messages(db::Connection& connection,
                                      const std::string& conversation_id, std::int32_t limit,
                                      std::int32_t offset) {
  db::Statement page = connection.prepare(std::string(kRecordSelect) +
                                          "FROM conversation_messages WHERE conversation_id = ?1\n"
                                          "ORDER BY created_at DESC LIMIT ?2 OFFSET ?3");
  page.bind_all(conversation_id, limit, offset);
  std::vector<json::Json> records = page.query_map(message_record_from_row);
  json::Json entries = json::Json::array();
  for (json::Json& record : records) {
    std::string message_id = record["message_id"].get<std::string>();
    record.get_ref<json::Json::object_t&>().emplace_back(
        "chatMessages", chat_message::select_chat_messages_of_message(connection, message_id));
    entries.push_back(std::move(record));
  }
  return entries;
}

std::int64_t count_conversation_messages(db::Connection& connection,
                                         const std::string& conversation_id) {
  return connection.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = ?1", conversation_id);
}

json::Json delete_message(db::Connection& connection, const std::string& message_id) {
  connection.execute("DELETE FROM chat_messages WHERE message_id = ?1", message_id);
  connection.execute("DELETE FROM conversation_messages WHERE message_id = ?1", message_id);
  return json::Json::object({{"success", true}});
}

json::Json delete_messages_by_operation_id(db::Connection& connection, std::int64_t operation_id,
                                           const std::optional<std::string>& project_id) {
  std::string condition = project_id
                              ? "WHERE CAST(operation_id AS INTEGER) >= ?1 AND project_id = ?2"
                              : "WHERE CAST(operation_id AS INTEGER) >= ?1";
  int deleted = 0;
  if (project_id) {
    connection.execute(
        "DELETE FROM chat_messages WHERE message_id IN (SELECT message_id FROM "
        "conversation_messages " +
            condition + ")",
        operation_id, *project_id);
    deleted = connection.execute("DELETE FROM conversation_messages " + condition, operation_id,
                                 *project_id);
  } else {
    connection.execute(
        "DELETE FROM chat_messages WHERE message_id IN (SELECT message_id FROM "
        "conversation_messages " +
            condition + ")",
        operation_id);
    deleted = connection.execute("DELETE FROM conversation_messages " + condition, operation_id);
  }
  return json::Json::object({{"success", true}, {"deletedCount", deleted}});
}

json::Json clear_conversation_messages(db::Connection& connection,
                                       const std::string& conversation_id) {
  connection.execute(
      "DELETE FROM chat_messages WHERE message_id IN (SELECT message_id FROM "
      "conversation_messages WHERE conversation_id = ?1)",
      conversation_id);
  connection.execute("DELETE FROM conversation_messages WHERE conversation_id = ?1",
                     conversation_id);
  return json::Json::object({{"success", true}});
}

}  // namespace halcyra::commands::message
