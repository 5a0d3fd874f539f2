#include "commands/operation_conversation/operation_conversation_store.hpp"

#include <cstdint>
#include <optional>

#include "util/ids.hpp"

namespace halcyra::commands::operation_conversation {

namespace {

constexpr const char* kRecordSelect =
    "SELECT operation_id, project_id, conversation_id, status, created_at, updated_at\n";

json::Json optional_text(const db::Row& row, int index) {
  auto text = row.get<std::optional<std::string>>(index);
  return text ? json::Json(*text) : json::Json(nullptr);
}

// The first row as a record; null for no row and for any failure after preparing.
template <class... Params>
json::Json first_record(db::Connection& connection, const std::string& from,
                        const Params&... params) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) + from);
  try {
    statement.bind_all(params...);
    auto record = statement.query_optional(operation_conversation_file_from_row);
    return record ? std::move(*record) : json::Json(nullptr);
  } catch (const db::SqliteError&) {
    return nullptr;
  }
}

template <class... Params>
json::Json all_records(db::Connection& connection, const std::string& from,
                       const Params&... params) {
  db::Statement statement = connection.prepare(std::string(kRecordSelect) + from);
  statement.bind_all(params...);
  json::Json records = json::Json::array();
  statement.for_each(
      [&](const db::Row& row) { records.push_back(operation_conversation_file_from_row(row)); });
  return records;
}

}  // namespace

json::Json operation_conversation_file_from_row(const db::Row& row) {
  json::Json record = json::Json::object();
  auto& members = record.get_ref<json::Json::object_t&>();
  members.reserve(6);
  members.emplace_back("operation_id", row.get<std::string>(0));
  members.emplace_back("project_id", optional_text(row, 1));
  members.emplace_back("conversation_id", optional_text(row, 2));
  members.emplace_back("status", row.get<std::string>(3));
  members.emplace_back("created_at", row.get<std::string>(4));
  members.emplace_back("updated_at", row.get<std::string>(5));
  return record;
}

json::Json insert_operation_conversation_file(db::Connection& connection,
                                              const std::string& project_id,
                                              const std::string& conversation_id) {
  std::string operation_id = util::new_uuid_v4();
  connection.execute(
      "INSERT INTO operation_conversation_files (operation_id, project_id, conversation_id) "
      "VALUES (?1, ?2, ?3)",
      operation_id, project_id, conversation_id);
  return json::Json::object({{"success", true}, {"operation_id", operation_id}});
}

json::Json update_operation_conversation_file_status(db::Connection& connection,
                                                     const std::string& status,
                                                     const std::string& operation_id) {
  connection.execute(
      "UPDATE operation_conversation_files SET status = ?1, updated_at = datetime('now') WHERE "
      "operation_id = ?2",
      status, operation_id);
  return json::Json::object({{"success", true}});
}

json::Json select_operation_conversation_file_by_project_and_conversation(
    db::Connection& connection, const std::string& project_id, const std::string& conversation_id) {
  return first_record(connection,
                      "FROM operation_conversation_files WHERE project_id = ?1 AND "
                      "conversation_id = ?2",
                      project_id, conversation_id);
}

json::Json select_operation_conversation_file_by_id(db::Connection& connection,
                                                    const std::string& operation_id) {
  return first_record(connection, "FROM operation_conversation_files WHERE operation_id = ?1",
                      operation_id);
}

json::Json select_operation_conversation_files_by_conversation(db::Connection& connection,
                                                               const std::string& conversation_id) {
  return all_records(connection,
                     "FROM operation_conversation_files WHERE conversation_id = ?1 ORDER BY "
                     "created_at DESC",
                     conversation_id);
}

json::Json select_operation_conversation_files_by_project(db::Connection& connection,
                                                          const std::string& project_id) {
  return all_records(connection,
                     "FROM operation_conversation_files WHERE project_id = ?1 ORDER BY created_at "
                     "DESC",
                     project_id);
}

json::Json select_all_operation_conversation_files(db::Connection& connection) {
  return all_records(connection,
                     "FROM operation_conversation_files ORDER BY operation_id DESC LIMIT 50");
}

json::Json delete_operation_conversation_file_by_id(db::Connection& connection,
                                                    const std::string& operation_id) {
  connection.execute("DELETE FROM operation_conversation_files WHERE operation_id = ?1",
                     operation_id);
  return json::Json::object({{"success", true}});
}

// Operation ids issued here are random UUIDs, whose text order says nothing about when the
// operation was recorded. So when the given operation is a record of this project and
// conversation, "from it on" means in the order the records were stored (rowid): that record
// and every one stored after it. An id with no record keeps the plain comparison of ids as
// text, which is the meaningful order for ids that are ordered numbers of one width (and
// lets an empty id clear the pair).
json::Json delete_operation_conversation_files_from_operation(db::Connection& connection,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id,
                                                              const std::string& operation_id) {
  auto anchor = connection.query_optional_value<std::int64_t>(
      "SELECT rowid FROM operation_conversation_files WHERE project_id = ?1 AND "
      "conversation_id = ?2 AND operation_id = ?3",
      project_id, conversation_id, operation_id);
  int deleted = 0;
  if (anchor)
    deleted = connection.execute(
        "DELETE FROM operation_conversation_files WHERE project_id = ?1 AND conversation_id = ?2 "
        "AND rowid >= ?3",
        project_id, conversation_id, *anchor);
  else
    deleted = connection.execute(
        "DELETE FROM operation_conversation_files WHERE project_id = ?1 AND conversation_id = ?2 "
        "AND operation_id >= ?3",
        project_id, conversation_id, operation_id);
  return json::Json::object({{"success", true}, {"deletedCount", deleted}});
}

}  // namespace halcyra::commands::operation_conversation
