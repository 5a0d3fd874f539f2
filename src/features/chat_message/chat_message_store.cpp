#include "features/chat_message/chat_message_store.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "app/envelopes.hpp"

namespace halcyra::chat_message {

namespace {

FileOperationsReply file_operations_answer(db::Statement& statement) {
  FileOperationsReply reply;
  statement.for_each([&](const db::Row& row) {
    ChatMessageRecord record = chat_message_record_from_row(row);
    if (!record_failed(record)) reply.messages.push_back(std::move(record));
  });
  return reply;
}

const char* operation_status_text(std::int64_t status) {
  switch (status) {
    case kStatusPending:
      return "pending";
    case kStatusAccepted:
      return "accepted";
    case kStatusRejected:
      return "rejected";
    case kStatusUndone:
      return "undone";
    default:
      return nullptr;
  }
}

}  // namespace

void upsert_chat_message(db::Connection& connection, const ChatMessagePayload& payload) {
  connection.execute(
      "INSERT INTO chat_messages (id, type, name, arguments, message_id, content, status, "
      "result_data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id, message_id) DO UPDATE "
      "SET type = excluded.type, name = excluded.name, arguments = excluded.arguments, content = "
      "excluded.content, status = excluded.status, result_data = excluded.result_data",
      payload.id, payload.type, payload.name, payload.arguments, payload.message_id,
      payload.content, payload.status,
      normalize_edit_result_data(payload.name, payload.result_data));
}

json::Json apply_chat_message_update(db::Connection& connection, const std::string& id,
                                     const std::string& message_id,
                                     const ChatMessageUpdate& update) {
  std::optional<std::string> name = update.name;
  if (!name) {
    try {
      name = connection
                 .query_optional_value<std::optional<std::string>>(
                     "SELECT name FROM chat_messages WHERE id = ?1 AND message_id = ?2", id,
                     message_id)
                 .value_or(std::nullopt);
    } catch (const db::SqliteError&) {
      name = std::nullopt;  // the stored name only decides the Edit rewrite
    }
  }
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"type", &update.type},
      {"name", &update.name},
      {"arguments", &update.arguments},
      {"content", &update.content}};
  for (const auto& [column, value] : texts) {
    if (*value)
      connection.execute("UPDATE chat_messages SET " + std::string(column) +
                             " = ?1 WHERE id = ?2 AND message_id = ?3",
                         **value, id, message_id);
  }
  if (update.status) {
    connection.execute("UPDATE chat_messages SET status = ?1 WHERE id = ?2 AND message_id = ?3",
                       *update.status, id, message_id);
    if (const char* text = operation_status_text(*update.status))
      connection.execute(
          "UPDATE operation_files SET status = ?1, updated_at = datetime('now') WHERE "
          "operation_id = ?2",
          text, id);
  }
  if (update.result_data)
    connection.execute(
        "UPDATE chat_messages SET result_data = ?1 WHERE id = ?2 AND message_id = ?3",
        normalize_edit_result_data(name, update.result_data), id, message_id);
  return select_chat_message(connection, id, message_id);
}

json::Json select_chat_message(db::Connection& connection, const std::string& id,
                               const std::optional<std::string>& message_id) {
  std::string sql = "SELECT " + std::string(kRecordColumns) + " FROM chat_messages WHERE id = ?1";
  db::Statement statement =
      connection.prepare(message_id ? sql + " AND message_id = ?2" : sql + " LIMIT 1");
  if (message_id)
    statement.bind_all(id, *message_id);
  else
    statement.bind_all(id);
  auto record = statement.query_optional(chat_message_record_from_row);
  if (!record) return app::write_success_error_reply(app::ErrorReply::fail(kChatMessageMissing));
  return json::encode(ChatMessageReply{true, std::move(*record)});
}

std::vector<ChatMessageRecord> select_chat_messages_by_conversation(
    db::Connection& connection, const std::string& conversation_id) {
  db::Statement statement = connection.prepare(
      "SELECT " + std::string(kRecordColumnsPrefixed) +
      " FROM chat_messages cm JOIN conversation_messages m ON cm.message_id = m.message_id "
      "WHERE m.conversation_id = ?1 ORDER BY cm.timestamp ASC, cm.rowid ASC");
  statement.bind_all(conversation_id);
  return statement.query_map(chat_message_record_from_row);
}

FileOperationsReply select_file_operations_by_message(db::Connection& connection,
                                                      const std::string& message_id) {
  db::Statement statement = connection.prepare(
      "SELECT " + std::string(kRecordColumns) +
      " FROM chat_messages WHERE message_id = ?1 AND (name = 'Write' OR name = 'Edit') AND "
      "status = 2 ORDER BY timestamp ASC, rowid ASC");
  statement.bind_all(message_id);
  return file_operations_answer(statement);
}

FileOperationsReply select_file_operations_by_conversation(db::Connection& connection,
                                                           const std::string& conversation_id) {
  db::Statement statement = connection.prepare(
      "SELECT " + std::string(kRecordColumnsPrefixed) +
      " FROM chat_messages cm JOIN conversation_messages m ON cm.message_id = m.message_id "
      "WHERE m.conversation_id = ?1 AND (cm.name = 'Write' OR cm.name = 'Edit') AND "
      "cm.status = 2 ORDER BY cm.timestamp ASC, cm.rowid ASC");
  statement.bind_all(conversation_id);
  return file_operations_answer(statement);
}

std::vector<ChatMessageRecord> select_chat_messages_of_message(db::Connection& connection,
                                                               const std::string& message_id) {
  db::CachedStatement statement = connection.prepare_cached(
      "SELECT rowid, id, type, name, arguments, message_id, content, timestamp, status, "
      "result_data\nFROM chat_messages WHERE message_id = ?1\nORDER BY timestamp ASC, rowid ASC");
  statement->bind_all(message_id);
  return statement->query_map(chat_message_record_from_row);
}

}  // namespace halcyra::chat_message
