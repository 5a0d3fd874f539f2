#include "features/message/message_store.hpp"

#include <utility>
#include <vector>

#include "app/errors.hpp"
#include "features/chat_message/chat_message_store.hpp"
#include "features/conversation/conversation_store.hpp"
#include "util/ids.hpp"

namespace halcyra::message {

namespace {

constexpr const char* kRecordSelect =
    "SELECT message_id, conversation_id, project_id, user_message, canonical_turn_json, "
    "canonical_turn_hash, operation_id, created_at, updated_at\n";

// The nine columns in order.
ConversationMessageRecord message_record_from_row(const db::Row& row) {
  return ConversationMessageRecord{row.get<std::string>(0),
                                   row.get<std::optional<std::string>>(1),
                                   row.get<std::string>(2),
                                   row.get<std::optional<std::string>>(3),
                                   row.get<std::optional<std::string>>(4),
                                   row.get<std::optional<std::string>>(5),
                                   row.get<std::optional<std::string>>(6),
                                   row.get<std::string>(7),
                                   row.get<std::string>(8),
                                   std::nullopt};
}

}  // namespace

AddedMessageReply add_message(db::Connection& connection, const CreateMessageParams& params) {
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
  ConversationMessageRecord record = read_back.query_row(message_record_from_row);
  record.project_id.reset();
  return AddedMessageReply{true, std::move(record)};
}

std::optional<ConversationMessageRecord> get_message(db::Connection& connection,
                                                     const std::string& message_id) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) +
                                               "FROM conversation_messages WHERE message_id = ?1");
  try {
    statement.bind_all(message_id);
    return statement.query_optional(message_record_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as missing
  }
}

void update_message(db::Connection& connection, const std::string& message_id,
                    const MessageUpdate& update) {
  // Known before anything is written, under the same hold of the database as the writes.
  if (!connection.query_optional_value<std::int64_t>(
          "SELECT 1 FROM conversation_messages WHERE message_id = ?1", message_id))
    throw app::AppError::not_found("message " + message_id);
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"user_message", &update.user_message},
      {"canonical_turn_json", &update.canonical_turn_json}};
  for (const auto& [column, value] : columns) {
    if (*value)
      connection.execute("UPDATE conversation_messages SET " + std::string(column) +
                             " = ?1, updated_at = datetime('now') WHERE message_id = ?2",
                         **value, message_id);
  }
}

std::vector<ConversationMessageRecord> list_conversation_messages(
    db::Connection& connection, const std::string& conversation_id, std::int32_t limit,
    std::int32_t offset) {
  db::Statement page = connection.prepare(std::string(kRecordSelect) +
                                          "FROM conversation_messages WHERE conversation_id = ?1\n"
                                          "ORDER BY created_at DESC LIMIT ?2 OFFSET ?3");
  page.bind_all(conversation_id, limit, offset);
  std::vector<ConversationMessageRecord> records = page.query_map(message_record_from_row);
  for (ConversationMessageRecord& record : records)
    record.chat_messages =
        chat_message::select_chat_messages_of_message(connection, record.message_id);
  return records;
}

std::int64_t count_conversation_messages(db::Connection& connection,
                                         const std::string& conversation_id) {
  return connection.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = ?1", conversation_id);
}

void delete_message(db::Connection& connection, const std::string& message_id) {
  connection.execute("DELETE FROM chat_messages WHERE message_id = ?1", message_id);
  connection.execute("DELETE FROM conversation_messages WHERE message_id = ?1", message_id);
}

conversation::DeletedCountReply delete_messages_by_operation_id(
    db::Connection& connection, std::int64_t operation_id,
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
  return conversation::DeletedCountReply{true, deleted};
}

}  // namespace halcyra::message
