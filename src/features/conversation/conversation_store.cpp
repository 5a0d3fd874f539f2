#include "features/conversation/conversation_store.hpp"

#include <vector>

#include "app/envelopes.hpp"
#include "util/ids.hpp"

namespace halcyra::conversation {

namespace {

constexpr const char* kRecordSelect =
    "SELECT conversation_id, project_id, user_id, title, status, created_at, updated_at\n";

ConversationRecord conversation_record_from_row(const db::Row& row) {
  return ConversationRecord{row.get<std::string>(0),  row.get<std::string>(1),
                            row.get<std::string>(2),  row.get<std::optional<std::string>>(3),
                            row.get<std::int32_t>(4), row.get<std::string>(5),
                            row.get<std::string>(6)};
}

bool project_exists(db::Connection& connection, const std::string& project_id) {
  try {
    return connection.query_value<bool>("SELECT COUNT(*) > 0 FROM projects WHERE project_id = ?1",
                                        project_id);
  } catch (const db::SqliteError&) {
    return false;
  }
}

// The chat items, messages and compaction records of one conversation, by its id alone.
void delete_conversation_contents(db::Connection& connection, const std::string& conversation_id) {
  delete_conversation_messages(connection, conversation_id);
  connection.execute("DELETE FROM conversation_compactions WHERE conversation_id = ?1",
                     conversation_id);
}

// The other rows whose foreign key names the conversation; left in place they would make the
// conversation's own delete fail. Removed only with the conversation row itself.
void delete_conversation_references(db::Connection& connection,
                                    const std::string& conversation_id) {
  for (const char* table :
       {"conversation_runtime_state", "tool_batch_summaries", "operation_files"})
    connection.execute("DELETE FROM " + std::string(table) + " WHERE conversation_id = ?1",
                       conversation_id);
}

}  // namespace

void delete_conversation_messages(db::Connection& connection, const std::string& conversation_id) {
  connection.execute(
      "DELETE FROM chat_messages WHERE message_id IN (SELECT message_id FROM "
      "conversation_messages WHERE conversation_id = ?1)",
      conversation_id);
  connection.execute("DELETE FROM conversation_messages WHERE conversation_id = ?1",
                     conversation_id);
}

json::Json create_conversation(db::Connection& connection, const CreateConversationParams& params) {
  std::string conversation_id =
      params.conversation_id ? *params.conversation_id : util::new_uuid_v4();
  std::string title = params.title ? *params.title : kDefaultTitle;
  std::int32_t status = params.status.value_or(0);
  if (!project_exists(connection, params.project_id))
    return app::write_success_error_reply(
        app::ErrorReply::fail("项目不存在，无法创建对话: " + params.project_id));
  connection.execute(
      "INSERT INTO conversations (conversation_id, project_id, user_id, title, status) VALUES "
      "(?1, ?2, ?3, ?4, ?5)",
      conversation_id, params.project_id, params.user_id, title, status);
  return json::encode(CreatedConversationReply{
      true, {conversation_id, params.project_id, params.user_id, title, status}});
}

std::vector<ConversationRecord> list_user_conversations(db::Connection& connection,
                                                        const std::string& user_id,
                                                        const std::string& project_id,
                                                        std::int32_t limit, std::int32_t offset) {
  db::Statement statement =
      connection.prepare(std::string(kRecordSelect) +
                         "FROM conversations WHERE user_id = ?1 AND project_id = ?2\n"
                         "ORDER BY updated_at DESC LIMIT ?3 OFFSET ?4");
  statement.bind_all(user_id, project_id, limit, offset);
  return statement.query_map(conversation_record_from_row);
}

std::optional<ConversationRecord> get_conversation(db::Connection& connection,
                                                   const std::string& conversation_id,
                                                   const std::optional<std::string>& project_id) {
  db::Statement statement = connection.prepare(
      std::string(kRecordSelect) +
      (project_id ? "FROM conversations WHERE conversation_id = ?1 AND project_id = ?2"
                  : "FROM conversations WHERE conversation_id = ?1"));
  try {
    if (project_id)
      statement.bind_all(conversation_id, *project_id);
    else
      statement.bind_all(conversation_id);
    return statement.query_optional(conversation_record_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as not found
  }
}

std::int64_t count_user_conversations(db::Connection& connection, const std::string& user_id,
                                      const std::string& project_id) {
  return connection.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM conversations WHERE user_id = ?1 AND project_id = ?2", user_id,
      project_id);
}

void update_conversation_title(db::Connection& connection, const std::string& conversation_id,
                               const std::string& title,
                               const std::optional<std::string>& project_id) {
  constexpr const char* kUpdate =
      "UPDATE conversations SET title = ?1, updated_at = datetime('now') WHERE conversation_id = "
      "?2";
  if (project_id)
    connection.execute(std::string(kUpdate) + " AND project_id = ?3", title, conversation_id,
                       *project_id);
  else
    connection.execute(kUpdate, title, conversation_id);
}

void delete_conversation(db::Connection& connection, const std::string& conversation_id,
                         const std::optional<std::string>& project_id) {
  connection.transaction([&] {
    delete_conversation_contents(connection, conversation_id);
    // With a project that is not the conversation's, its contents go but its row stays, and
    // so do the rows that refer to the row.
    bool row_matches =
        !project_id ||
        connection.query_value<bool>(
            "SELECT COUNT(*) > 0 FROM conversations WHERE conversation_id = ?1 AND project_id = ?2",
            conversation_id, *project_id);
    if (row_matches) delete_conversation_references(connection, conversation_id);
    if (project_id)
      connection.execute("DELETE FROM conversations WHERE conversation_id = ?1 AND project_id = ?2",
                         conversation_id, *project_id);
    else
      connection.execute("DELETE FROM conversations WHERE conversation_id = ?1", conversation_id);
  });
}

DeletedCountReply delete_conversations_by_status(db::Connection& connection,
                                                 const std::string& user_id,
                                                 const std::string& project_id,
                                                 std::int32_t status) {
  int deleted = connection.transaction([&] {
    db::Statement ids_query = connection.prepare(
        "SELECT conversation_id FROM conversations WHERE user_id = ?1 AND project_id = ?2 AND "
        "status = ?3");
    ids_query.bind_all(user_id, project_id, status);
    std::vector<std::string> ids =
        ids_query.query_map([](const db::Row& row) { return row.get<std::string>(0); });
    for (const std::string& id : ids) {
      delete_conversation_contents(connection, id);
      delete_conversation_references(connection, id);
    }
    return connection.execute(
        "DELETE FROM conversations WHERE user_id = ?1 AND project_id = ?2 AND status = ?3", user_id,
        project_id, status);
  });
  return DeletedCountReply{true, deleted};
}

}  // namespace halcyra::conversation
