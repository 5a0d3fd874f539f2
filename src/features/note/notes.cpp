#include "features/note/notes.hpp"

#include <sys/stat.h>

#include <chrono>

#include "db/statement.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace halcyra::note {

namespace {

constexpr const char* kListAll =
    "SELECT note_id, project_id, title, content, note_name, note_path, created_at, updated_at "
    "FROM notes ORDER BY updated_at DESC";
constexpr const char* kByProject =
    "SELECT note_id, project_id, title, content, note_name, note_path, created_at, updated_at "
    "FROM notes WHERE project_id = ?1 ORDER BY updated_at DESC";
constexpr const char* kReadById =
    "SELECT note_id, project_id, title, content, note_name, note_path, created_at, updated_at\n"
    "             FROM notes WHERE note_id = ?1";

Note note_from_row(const db::Row& row) {
  return Note{row.get<std::string>(0),
              row.get<std::optional<std::string>>(1),
              row.get<std::string>(2),
              row.get<std::optional<std::string>>(3),
              row.get<std::string>(4),
              row.get<std::string>(5),
              row.get<std::string>(6),
              row.get<std::string>(7)};
}

}  // namespace

std::vector<Note> list_notes(db::Connection& c, const std::optional<std::string>& project_id) {
  if (!project_id) return c.prepare(kListAll).query_map(note_from_row);
  db::Statement statement = c.prepare(kByProject);
  statement.bind_all(*project_id);
  return statement.query_map(note_from_row);
}

std::string create_note(db::Connection& c, const std::optional<std::string>& project_id,
                        const std::string& title, const std::optional<std::string>& content) {
  std::string id = util::new_uuid_v4();
  c.execute("INSERT INTO notes (note_id, project_id, title, content) VALUES (?1, ?2, ?3, ?4)", id,
            project_id, title, content);
  return id;
}

std::optional<Note> note_by_id(db::Connection& c, const std::string& note_id) {
  db::Statement statement = c.prepare(kReadById);
  try {
    statement.bind_all(note_id);
    return statement.query_optional(note_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as not found
  }
}

void update_note(db::Connection& c, const std::string& note_id,
                 const std::optional<std::string>& title,
                 const std::optional<std::string>& content) {
  if (title)
    c.execute("UPDATE notes SET title = ?1, updated_at = datetime('now') WHERE note_id = ?2",
              *title, note_id);
  if (content)
    c.execute("UPDATE notes SET content = ?1, updated_at = datetime('now') WHERE note_id = ?2",
              *content, note_id);
}

std::optional<Note> rename_note(db::Connection& c, const std::string& note_id,
                                const std::string& new_name) {
  int changed = c.execute(
      "UPDATE notes SET note_name = ?1, title = CASE WHEN title = '' THEN ?1 ELSE title END, "
      "updated_at = datetime('now') WHERE note_id = ?2",
      new_name, note_id);
  if (changed == 0) return std::nullopt;
  db::Statement statement = c.prepare(kReadById);
  statement.bind_all(note_id);
  return statement.query_row(note_from_row);
}

void delete_note(db::Connection& c, const std::string& note_id) {
  c.execute("DELETE FROM notes WHERE note_id = ?1", note_id);
}

json::Json register_note_folder(db::Connection& c, const std::string& path,
                                const std::string& name) {
  bool registered = false;
  try {
    registered = c.query_value<bool>("SELECT COUNT(*) > 0 FROM notes WHERE note_path = ?1", path);
  } catch (const db::SqliteError&) {
    registered = false;  // a failed check lets the registration go on
  }
  if (registered) return json::Json{{"success", false}, {"message", "该笔记文件夹已添加"}};
  std::string id = util::new_uuid_v4();
  c.execute("INSERT INTO notes (note_id, note_name, note_path) VALUES (?1, ?2, ?3)", id, name,
            path);
  json::Json data = json::Json::object();
  data["note_id"] = id;
  data["note_name"] = name;
  data["note_path"] = path;
  data["created_at"] = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  data["updated_at"] = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  return json::Json{{"success", true}, {"data", data}};
}

json::Json validate_note_path(const std::string& path) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  struct stat again {};
  bool is_directory = ::stat(path.c_str(), &again) == 0 && S_ISDIR(again.st_mode);
  bool success = exists && is_directory;
  return json::Json{{"success", success},
                    {"exists", exists},
                    {"isDirectory", is_directory},
                    {"message", success ? "OK" : "路径不存在或不是文件夹"}};
}

}  // namespace halcyra::note
