#include "features/operation_file/operation_file_store.hpp"

#include "features/chat_message/chat_message_record.hpp"
#include "util/ids.hpp"

namespace halcyra::operation_file {

namespace {

constexpr const char* kColumns =
    "SELECT operation_file_id, operation_id, project_id, conversation_id, file_id, history_id, "
    "file_path, file_content, status, created_at, updated_at ";

OperationFile operation_file_from_row(const db::Row& row) {
  return OperationFile{row.get<std::int64_t>(0),
                       row.get<std::string>(1),
                       row.get<std::optional<std::string>>(2),
                       row.get<std::optional<std::string>>(3),
                       row.get<std::optional<std::int64_t>>(4),
                       row.get<std::optional<std::int64_t>>(5),
                       row.get<std::string>(6),
                       row.get<std::optional<std::string>>(7),
                       row.get<std::string>(8),
                       row.get<std::string>(9),
                       row.get<std::string>(10)};
}

// The tool-call status code of a decision the chat items share; none for other texts.
std::optional<std::int64_t> tool_call_status_code(const std::string& status) {
  if (status == "pending") return chat_message::kStatusPending;
  if (status == "accepted") return chat_message::kStatusAccepted;
  if (status == "rejected") return chat_message::kStatusRejected;
  if (status == "undone") return chat_message::kStatusUndone;
  return std::nullopt;
}

}  // namespace

std::string create_operation_file(db::Connection& connection, const NewOperationFile& file) {
  std::string operation_id = file.operation_id ? *file.operation_id : util::new_uuid_v4();
  connection.execute(
      "INSERT INTO operation_files (operation_id, project_id, conversation_id, file_path, "
      "file_content) VALUES (?1, ?2, ?3, ?4, ?5)",
      operation_id, file.project_id, file.conversation_id, file.file_path, file.file_content);
  return operation_id;
}

std::vector<OperationFile> list_operation_files(db::Connection& connection,
                                                const OperationFileQuery& query) {
  std::string sql = std::string(kColumns) + "FROM operation_files WHERE ";
  for (std::size_t i = 0; i < query.equal.size(); ++i)
    sql += (i ? " AND " : "") + std::string(query.equal[i].first) + " = ?" + std::to_string(i + 1);
  sql += " ORDER BY " + std::string(query.order);
  db::CachedStatement statement = connection.prepare_cached(sql);
  statement->clear_bindings();
  for (std::size_t i = 0; i < query.equal.size(); ++i)
    statement->bind(static_cast<int>(i + 1), query.equal[i].second);
  return statement->query_map(operation_file_from_row);
}

std::optional<OperationFile> operation_file_by_id(db::Connection& connection, std::int64_t id) {
  db::Statement statement = connection.prepare(std::string(kColumns) +
                                               "FROM operation_files WHERE operation_file_id = ?1");
  statement.bind_all(id);
  try {
    return statement.query_optional(operation_file_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as not found
  }
}

OperationFileStats operation_file_stats(db::Connection& connection,
                                        const std::string& operation_id) {
  // TOTAL gives 0 rather than NULL over no rows, so an operation without rows counts zeros.
  db::CachedStatement statement = connection.prepare_cached(
      "SELECT COUNT(*) as total, "
      "CAST(TOTAL(CASE WHEN status = 'pending' THEN 1 ELSE 0 END) AS INTEGER) as pending, "
      "CAST(TOTAL(CASE WHEN status = 'accepted' THEN 1 ELSE 0 END) AS INTEGER) as accepted, "
      "CAST(TOTAL(CASE WHEN status = 'rejected' THEN 1 ELSE 0 END) AS INTEGER) as rejected, "
      "CAST(TOTAL(CASE WHEN status = 'undone' THEN 1 ELSE 0 END) AS INTEGER) as undone "
      "FROM operation_files WHERE operation_id = ?1");
  statement->bind_all(operation_id);
  return statement->query_row([](const db::Row& row) {
    return OperationFileStats{row.get<std::int64_t>(0), row.get<std::int64_t>(1),
                              row.get<std::int64_t>(2), row.get<std::int64_t>(3),
                              row.get<std::int64_t>(4)};
  });
}

void update_operation_file_status(db::Connection& connection, std::int64_t id,
                                  const std::string& status) {
  connection.execute(
      "UPDATE operation_files SET status = ?1, updated_at = datetime('now') WHERE "
      "operation_file_id = ?2",
      status, id);
}

int update_operation_files_status_by_operation_id(db::Connection& connection,
                                                  const std::string& operation_id,
                                                  const std::string& status) {
  int changes = connection.execute(
      "UPDATE operation_files SET status = ?1, updated_at = datetime('now') WHERE operation_id = "
      "?2",
      status, operation_id);
  if (auto code = tool_call_status_code(status))
    connection.execute(
        "UPDATE chat_messages SET status = ?1 WHERE id = ?2 AND (name = 'Write' OR name = "
        "'Edit')",
        *code, operation_id);
  return changes;
}

void delete_operation_file(db::Connection& connection, std::int64_t id) {
  connection.execute("DELETE FROM operation_files WHERE operation_file_id = ?1", id);
}

int delete_operation_files_by_operation_id(db::Connection& connection,
                                           const std::string& operation_id) {
  return connection.execute("DELETE FROM operation_files WHERE operation_id = ?1", operation_id);
}

int delete_operation_files_by_project_and_conversation(db::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& conversation_id) {
  return connection.execute(
      "DELETE FROM operation_files WHERE project_id = ?1 AND conversation_id = ?2", project_id,
      conversation_id);
}

// "From an operation on" compares operation ids as text, byte by byte: the front end's
// undo clears every row whose id sorts at or after the given one.
int delete_operation_files_from_operation(db::Connection& connection, const std::string& project_id,
                                          const std::string& conversation_id,
                                          const std::string& operation_id) {
  return connection.execute(
      "DELETE FROM operation_files WHERE project_id = ?1 AND conversation_id = ?2 AND "
      "operation_id >= ?3",
      project_id, conversation_id, operation_id);
}

}  // namespace halcyra::operation_file
