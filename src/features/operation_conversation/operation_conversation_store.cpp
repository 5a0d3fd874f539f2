#include "features/operation_conversation/operation_conversation_store.hpp"

#include <optional>

#include "util/ids.hpp"

namespace halcyra::operation_conversation {

namespace {

constexpr const char* kRecordSelect =
    "SELECT operation_id, project_id, conversation_id, status, created_at, updated_at\n";

// The first row as a record; null for no row and for any failure after preparing.
template <class... Params>
std::optional<OperationConversationFile> first_record(db::Connection& connection,
                                                      const std::string& from,
                                                      const Params&... params) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) + from);
  try {
    statement.bind_all(params...);
    return statement.query_optional(operation_conversation_file_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

template <class... Params>
std::vector<OperationConversationFile> all_records(db::Connection& connection,
                                                   const std::string& from,
                                                   const Params&... params) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) + from);
  statement.bind_all(params...);
  return statement.query_map(operation_conversation_file_from_row);
}

}  // namespace

OperationConversationFile operation_conversation_file_from_row(const db::Row& row) {
  return OperationConversationFile{row.get<std::string>(0),
                                   row.get<std::optional<std::string>>(1),
                                   row.get<std::optional<std::string>>(2),
                                   row.get<std::string>(3),
                                   row.get<std::string>(4),
                                   row.get<std::string>(5)};
}

CreatedOperationReply insert_operation_conversation_file(
    db::Connection& connection, const std::optional<std::string>& project_id,
    const std::optional<std::string>& conversation_id) {
  std::string operation_id = util::new_uuid_v4();
  connection.execute(
      "INSERT INTO operation_conversation_files (operation_id, project_id, conversation_id) "
      "VALUES (?1, ?2, ?3)",
      operation_id, project_id, conversation_id);
  return CreatedOperationReply{true, operation_id};
}

void update_operation_conversation_file_status(db::Connection& connection,
                                               const std::string& status,
                                               const std::string& operation_id) {
  connection.execute(
      "UPDATE operation_conversation_files SET status = ?1, updated_at = datetime('now') WHERE "
      "operation_id = ?2",
      status, operation_id);
}

std::optional<OperationConversationFile>
select_operation_conversation_file_by_project_and_conversation(db::Connection& connection,
                                                               const std::string& project_id,
                                                               const std::string& conversation_id) {
  return first_record(connection,
                      "FROM operation_conversation_files WHERE project_id = ?1 AND "
                      "conversation_id = ?2",
                      project_id, conversation_id);
}

std::optional<OperationConversationFile> select_operation_conversation_file_by_id(
    db::Connection& connection, const std::string& operation_id) {
  return first_record(connection, "FROM operation_conversation_files WHERE operation_id = ?1",
                      operation_id);
}

std::vector<OperationConversationFile> select_operation_conversation_files_by_conversation(
    db::Connection& connection, const std::string& conversation_id) {
  return all_records(connection,
                     "FROM operation_conversation_files WHERE conversation_id = ?1 ORDER BY "
                     "created_at DESC",
                     conversation_id);
}

std::vector<OperationConversationFile> select_operation_conversation_files_by_project(
    db::Connection& connection, const std::string& project_id) {
  return all_records(connection,
                     "FROM operation_conversation_files WHERE project_id = ?1 ORDER BY created_at "
                     "DESC",
                     project_id);
}

std::vector<OperationConversationFile> select_all_operation_conversation_files(
    db::Connection& connection) {
  return all_records(connection,
                     "FROM operation_conversation_files ORDER BY operation_id DESC LIMIT 50");
}

void delete_operation_conversation_file_by_id(db::Connection& connection,
                                              const std::string& operation_id) {
  connection.execute("DELETE FROM operation_conversation_files WHERE operation_id = ?1",
                     operation_id);
}

// "From an operation on" compares operation ids as text, byte by byte (an empty id takes
// the whole pair).
conversation::DeletedCountReply delete_operation_conversation_files_from_operation(
    db::Connection& connection, const std::string& project_id, const std::string& conversation_id,
    const std::string& operation_id) {
  int deleted = connection.execute(
      "DELETE FROM operation_conversation_files WHERE project_id = ?1 AND conversation_id = ?2 "
      "AND operation_id >= ?3",
      project_id, conversation_id, operation_id);
  return conversation::DeletedCountReply{true, deleted};
}

}  // namespace halcyra::operation_conversation
