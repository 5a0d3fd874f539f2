#include "features/project/project_store.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/errors.hpp"
#include "db/like_pattern.hpp"
#include "features/file_history/file_history_store.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

namespace halcyra::project {

namespace {

constexpr const char* kProjectColumns =
    "SELECT project_id, project_name, project_path, is_embedded, created_at, updated_at FROM "
    "projects ";

Project project_from_row(const db::Row& row) {
  return Project{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                 row.get<int>(3) != 0,    row.get<std::string>(4), row.get<std::string>(5)};
}

std::optional<Project> first_project(db::Connection& connection, const std::string& where,
                                     const std::string& value) {
  db::Statement statement = connection.prepare(kProjectColumns + where);
  try {
    statement.bind_all(value);
    return statement.query_optional(project_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as not found
  }
}

constexpr const char* kFileColumns =
    "SELECT file_id, project_id, file_path, file_name, created_at, updated_at FROM files ";

ProjectFile file_from_row(const db::Row& row) {
  return ProjectFile{row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1),
                     row.get<std::string>(2),  row.get<std::string>(3),
                     row.get<std::string>(4),  row.get<std::string>(5)};
}

// The project's rows of every table that stores rows under a project, in an order in which no
// deletion leaves a row pointing at a deleted one. ?1 is the project id. Rows that hang off
// the project's conversations, files or API environments go with them even where they carry
// another project id or none.
constexpr const char* kProjectConversations =
    "(SELECT conversation_id FROM conversations WHERE project_id = ?1)";
struct ProjectRows {
  const char* table;
  std::string where;
};
const std::vector<ProjectRows>& project_rows() {
  static const std::string conversation_rows =
      std::string("project_id = ?1 OR conversation_id IN ") + kProjectConversations;
  static const std::vector<ProjectRows> rows = {
      {"chat_messages", "message_id IN (SELECT message_id FROM conversation_messages WHERE " +
                            conversation_rows + ")"},
      {"conversation_messages", conversation_rows},
      {"conversation_compactions", conversation_rows},
      {"conversation_runtime_state", conversation_rows},
      {"tool_batch_summaries", conversation_rows},
      {"operation_files", conversation_rows},
      {"conversations", "project_id = ?1"},
      {"file_history",
       "project_id = ?1 OR file_id IN (SELECT file_id FROM files WHERE project_id = ?1)"},
      {"files", "project_id = ?1"},
      {"canvas_projects", "project_id = ?1"},
      {"notes", "project_id = ?1"},
      {"screenshots", "project_id = ?1"},
      {"api_environment_variables",
       "environment_id IN (SELECT id FROM api_environments WHERE project_id = ?1)"},
      {"api_environments", "project_id = ?1"},
      {"operation_conversation_files", "project_id = ?1"},
      {"terminal_sessions", "project_id = ?1"},
      {"test_api_projects", "project_id = ?1"},
      {"planner_tabs", "project_id = ?1"},
      {"requirements", "project_id = ?1"},
      {"pm_records", "project_id = ?1"},
      {"projects", "project_id = ?1"},
  };
  return rows;
}

}  // namespace

// ---- projects ----

CreatedProject create_project(db::Connection& connection, const CreateProjectParams& params) {
  CreatedProject created{params.project_id ? *params.project_id : util::new_uuid_v4(),
                         params.project_name, params.project_path,
                         params.is_embedded.value_or(false)};
  connection.execute(
      "INSERT INTO projects (project_id, project_name, project_path, is_embedded) VALUES (?1, "
      "?2, ?3, ?4)",
      created.project_id, created.project_name, created.project_path, created.is_embedded ? 1 : 0);
  return created;
}

std::vector<Project> all_projects(db::Connection& connection) {
  db::Statement statement =
      connection.prepare(std::string(kProjectColumns) + "ORDER BY updated_at DESC");
  return statement.query_map(project_from_row);
}

std::optional<Project> project_by_id(db::Connection& connection, const std::string& project_id) {
  return first_project(connection, "WHERE project_id = ?1", project_id);
}

std::optional<Project> project_by_path(db::Connection& connection,
                                       const std::string& project_path) {
  return first_project(connection, "WHERE project_path = ?1", project_path);
}

void update_project(db::Connection& connection, const std::string& project_id,
                    const std::optional<std::string>& project_name,
                    const std::optional<bool>& is_embedded) {
  if (project_name)
    connection.execute(
        "UPDATE projects SET project_name = ?1, updated_at = datetime('now') WHERE project_id = "
        "?2",
        *project_name, project_id);
  if (is_embedded)
    connection.execute(
        "UPDATE projects SET is_embedded = ?1, updated_at = datetime('now') WHERE project_id = ?2",
        *is_embedded ? 1 : 0, project_id);
}

void add_project_for_folder(db::Connection& connection, const std::string& folder_path,
                            const std::string& name) {
  std::int64_t count = 0;
  try {
    count = connection.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM projects WHERE project_path = ?1", folder_path);
  } catch (const db::SqliteError&) {
    count = 0;
  }
  if (count > 0) return;
  connection.execute(
      "INSERT INTO projects (project_id, project_name, project_path, is_embedded) VALUES (?1, "
      "?2, ?3, 0)",
      util::new_uuid_v4(), name, folder_path);
}

void delete_project(db::Connection& connection, const std::string& project_id) {
  connection.transaction([&] {
    for (const ProjectRows& rows : project_rows()) {
      // A table a database does not have holds no rows of the project.
      if (!connection.table_exists(rows.table)) continue;
      connection.execute("DELETE FROM " + std::string(rows.table) + " WHERE " + rows.where,
                         project_id);
    }
  });
}

// ---- saved files ----

std::string file_name_of(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // A drive prefix ("C:") is not a component.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    text.erase(0, 2);
  return util::last_component(text);
}

std::int64_t save_file(db::Connection& connection, const std::optional<std::string>& project_id,
                       const std::string& file_path, const std::string& content) {
  // A path that names a folder fails before a row or a folder is made for it.
  if (util::names_folder(file_path)) throw app::AppError::io(util::os_error_text(EISDIR));
  connection.execute(
      "INSERT INTO files (project_id, file_path, file_name) VALUES (?1, ?2, ?3) ON "
      "CONFLICT(file_path) DO UPDATE SET updated_at = datetime('now')",
      project_id, file_path, file_name_of(file_path));
  auto file_id = connection.query_value<std::int64_t>(
      "SELECT file_id FROM files WHERE file_path = ?1", file_path);
  file_history::record_latest_version(connection, file_id, project_id, content);

  std::filesystem::path path(file_path);
  if (path.has_parent_path()) {
    std::error_code ignored;  // a folder still missing makes the write fail
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  try {
    util::replace_file_atomically(path, content);
  } catch (const util::FileError& e) {
    throw app::AppError::io(e.what());
  }
  return file_id;
}

std::optional<ProjectFile> file_by_path(db::Connection& connection, const std::string& file_path) {
  db::Statement statement = connection.prepare(std::string(kFileColumns) + "WHERE file_path = ?1");
  try {
    statement.bind_all(file_path);
    return statement.query_optional(file_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

std::vector<ProjectFileWithContent> project_files(db::Connection& connection,
                                                  const std::string& project_id) {
  // files holds no text: a file's content is that of its latest version (the newest row
  // flagged latest). The latest rows of the project's files are found once, grouped, through
  // the index on file_history(file_id, is_latest), not looked for again for every file.
  db::Statement statement = connection.prepare(
      "SELECT f.file_id, f.project_id, f.file_path, h.file_content, f.created_at, f.updated_at "
      "FROM files f LEFT JOIN (SELECT file_id, MAX(history_id) AS history_id FROM file_history "
      "WHERE is_latest = 1 AND file_id IN (SELECT file_id FROM files WHERE project_id = ?1) "
      "GROUP BY file_id) latest ON latest.file_id = f.file_id "
      "LEFT JOIN file_history h ON h.history_id = latest.history_id "
      "WHERE f.project_id = ?1 ORDER BY f.file_path");
  statement.bind_all(project_id);
  return statement.query_map([](const db::Row& row) {
    return ProjectFileWithContent{row.get<std::int64_t>(0), row.get<std::string>(1),
                                  row.get<std::string>(2),  row.get<std::optional<std::string>>(3),
                                  row.get<std::string>(4),  row.get<std::string>(5)};
  });
}

std::vector<ProjectFile> search_files_by_name(db::Connection& connection, const std::string& text,
                                              const std::optional<std::string>& project_id) {
  std::string pattern = db::like_contains_pattern(text);
  if (project_id) {
    db::Statement statement = connection.prepare(
        std::string(kFileColumns) +
        "WHERE project_id = ?1 AND (file_name LIKE ?2 ESCAPE '\\' OR file_path LIKE ?2 ESCAPE "
        "'\\') ORDER BY updated_at DESC");
    statement.bind_all(*project_id, pattern);
    return statement.query_map(file_from_row);
  }
  db::Statement statement = connection.prepare(
      std::string(kFileColumns) +
      "WHERE file_name LIKE ?1 ESCAPE '\\' OR file_path LIKE ?1 ESCAPE '\\' ORDER BY updated_at "
      "DESC");
  statement.bind_all(pattern);
  return statement.query_map(file_from_row);
}

std::vector<FileContentMatch> search_file_content(db::Connection& connection,
                                                  const std::string& text,
                                                  const std::optional<std::string>& project_id) {
  std::string sql =
      "SELECT DISTINCT h.file_id, f.file_name, f.file_path, f.project_id, h.file_content FROM "
      "file_history h INNER JOIN files f ON h.file_id = f.file_id WHERE h.file_content LIKE ?1 "
      "ESCAPE '\\' AND h.is_latest = 1";
  db::Statement statement = connection.prepare(project_id ? sql + " AND h.project_id = ?2" : sql);
  if (project_id)
    statement.bind_all(db::like_contains_pattern(text), *project_id);
  else
    statement.bind_all(db::like_contains_pattern(text));
  return statement.query_map([](const db::Row& row) {
    return FileContentMatch{row.get<std::int64_t>(0), row.get<std::string>(1),
                            row.get<std::string>(2), row.get<std::optional<std::string>>(3),
                            row.get<std::string>(4)};
  });
}

}  // namespace halcyra::project
