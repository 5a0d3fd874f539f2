#include "features/file_history/file_history_store.hpp"

#include "app/errors.hpp"
#include "db/schema.hpp"

namespace halcyra::file_history {

namespace {

constexpr const char* kEntryColumns =
    "SELECT history_id, file_id, project_id, file_content, is_latest, created_at\n"
    "                 ";

FileHistoryEntry entry_from_row(const db::Row& row) {
  return FileHistoryEntry{row.get<std::int64_t>(0),
                          row.get<std::optional<std::int64_t>>(1),
                          row.get<std::optional<std::string>>(2),
                          row.get<std::string>(3),
                          row.get<int>(4) != 0,
                          row.get<std::string>(5)};
}

std::vector<FileHistoryEntry> entries(db::Connection& connection, const std::string& clause,
                                      std::int64_t file_id) {
  db::Statement statement = connection.prepare(std::string(kEntryColumns) + clause);
  statement.bind_all(file_id);
  return statement.query_map(entry_from_row);
}

// The project of the file's files row; none when the row, its project or the read is missing.
std::optional<std::string> file_project(db::Connection& connection, std::int64_t file_id) {
  try {
    return connection
        .query_optional_value<std::optional<std::string>>(
            "SELECT project_id FROM files WHERE file_id = ?1", file_id)
        .value_or(std::nullopt);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

// Inserts a copy of text as a version of the file without project or latest flag.
void insert_copy(db::Connection& connection, std::int64_t file_id, const std::string& text) {
  connection.execute("INSERT INTO file_history (file_id, file_content) VALUES (?1, ?2)", file_id,
                     text);
}

// The copies a restore makes: the current text first when it differs from the target, then
// the target.
void copy_current_then_target(db::Connection& connection, std::int64_t file_id,
                              const std::string& target) {
  std::optional<std::string> current = latest_content(connection, file_id);
  if (current && *current != target) insert_copy(connection, file_id, *current);
  insert_copy(connection, file_id, target);
}

}  // namespace

std::int64_t record_latest_version(db::Connection& connection, std::int64_t file_id,
                                   const std::optional<std::string>& project_id,
                                   const std::string& content) {
  // One savepoint: an insert that fails (a project that does not exist) leaves the earlier
  // latest version flagged instead of a file with no current text.
  return connection.savepoint([&] {
    connection.execute("UPDATE file_history SET is_latest = 0 WHERE file_id = ?1", file_id);
    connection.execute(
        "INSERT INTO file_history (file_id, project_id, file_content, is_latest) VALUES (?1, ?2, "
        "?3, 1)",
        file_id, project_id, content);
    return connection.last_insert_rowid();
  });
}

std::optional<std::string> latest_content(db::Connection& connection, std::int64_t file_id) {
  try {
    return connection.query_optional_value<std::string>(
        "SELECT file_content FROM file_history WHERE file_id = ?1 AND is_latest = 1", file_id);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

std::vector<FileHistoryEntry> file_history(db::Connection& connection, std::int64_t file_id) {
  return entries(connection, "FROM file_history WHERE file_id = ?1 ORDER BY created_at DESC",
                 file_id);
}

std::vector<FileHistoryEntry> file_history_list(db::Connection& connection, std::int64_t file_id,
                                                std::int64_t limit) {
  db::Statement statement =
      connection.prepare(std::string(kEntryColumns) +
                         "FROM file_history WHERE file_id = ?1 ORDER BY history_id DESC LIMIT ?2");
  statement.bind_all(file_id, limit);
  return statement.query_map(entry_from_row);
}

FileHistoryEntry history_by_id(db::Connection& connection, std::int64_t history_id) {
  db::Statement statement = connection.prepare(
      "SELECT history_id, file_id, project_id, file_content, is_latest, created_at FROM "
      "file_history WHERE history_id = ?1");
  statement.bind_all(history_id);
  return statement.query_row(entry_from_row);
}

std::optional<FileHistoryEntry> second_last_history(db::Connection& connection,
                                                    std::int64_t file_id) {
  try {
    db::Statement statement = connection.prepare(
        std::string(kEntryColumns) +
        "FROM file_history WHERE file_id = ?1 ORDER BY history_id DESC LIMIT 1 OFFSET 1");
    statement.bind_all(file_id);
    return statement.query_optional(entry_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

std::int64_t history_count(db::Connection& connection, std::int64_t file_id) {
  return connection.query_value<std::int64_t>(
      "SELECT COUNT(*) as count FROM file_history WHERE file_id = ?1", file_id);
}

std::int64_t create_file_history(db::Connection& connection, std::int64_t file_id,
                                 const std::string& content,
                                 const std::optional<std::string>& project_id) {
  // A database that lost the table gets it back before the write.
  db::schema::create_file_history(connection);
  std::optional<std::string> project = project_id ? project_id : file_project(connection, file_id);
  return record_latest_version(connection, file_id, project, content);
}

json::Json update_file_content(db::Connection& connection, std::int64_t file_id,
                               const std::string& new_content) {
  bool exists = false;
  try {
    exists = connection.query_value<std::int64_t>("SELECT COUNT(*) FROM files WHERE file_id = ?1",
                                                  file_id) > 0;
  } catch (const db::SqliteError&) {
    exists = false;
  }
  if (!exists) return json::Json{{"success", false}, {"error", kFileMissing}};
  std::int64_t history_id =
      record_latest_version(connection, file_id, file_project(connection, file_id), new_content);
  connection.execute("UPDATE files SET updated_at = CURRENT_TIMESTAMP WHERE file_id = ?1", file_id);
  return json::Json{{"success", true}, {"historyId", history_id}};
}

void restore_file_to_history(db::Connection& connection, std::int64_t file_id,
                             std::int64_t history_id) {
  std::optional<std::string> target;
  try {
    target = connection.query_optional_value<std::string>(
        "SELECT file_content FROM file_history WHERE history_id = ?1", history_id);
  } catch (const db::SqliteError&) {
    target = std::nullopt;
  }
  if (!target) throw app::AppError::not_found(kHistoryMissing);
  copy_current_then_target(connection, file_id, *target);
  connection.execute("UPDATE files SET updated_at = CURRENT_TIMESTAMP WHERE file_id = ?1", file_id);
}

void restore_to_second_last_history(db::Connection& connection, std::int64_t file_id) {
  struct Version {
    std::int64_t id;
    std::string content;
  };
  std::optional<Version> second_last;
  try {
    db::Statement statement = connection.prepare(
        "SELECT history_id, file_content FROM file_history WHERE file_id = ?1 ORDER BY "
        "history_id DESC LIMIT 1 OFFSET 1");
    statement.bind_all(file_id);
    second_last = statement.query_optional([](const db::Row& row) {
      return Version{row.get<std::int64_t>(0), row.get<std::string>(1)};
    });
  } catch (const db::SqliteError&) {
    second_last = std::nullopt;
  }
  if (!second_last) throw app::AppError::not_found(kNoSecondLast);
  copy_current_then_target(connection, file_id, second_last->content);
  connection.execute("DELETE FROM file_history WHERE history_id = ?1", second_last->id);
}

void delete_history(db::Connection& connection, std::int64_t history_id) {
  connection.execute("DELETE FROM file_history WHERE history_id = ?1", history_id);
}

void delete_all_history_by_file_id(db::Connection& connection, std::int64_t file_id) {
  connection.execute("DELETE FROM file_history WHERE file_id = ?1", file_id);
}

void cleanup_file_history(db::Connection& connection, std::int64_t file_id,
                          std::int64_t keep_count) {
  // Nothing selected for keeping deletes nothing (rather than everything).
  if (keep_count == 0) return;
  // One statement whatever the number kept: the kept ids come from a subquery, not from one
  // bound parameter each, so no limit on parameters applies.
  connection.execute(
      "DELETE FROM file_history WHERE file_id = ?1 AND history_id NOT IN (SELECT history_id "
      "FROM file_history WHERE file_id = ?1 ORDER BY history_id DESC LIMIT ?2)",
      file_id, keep_count);
}

}  // namespace halcyra::file_history
