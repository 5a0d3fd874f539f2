#include "features/canvas_project/canvas_store.hpp"

#include "features/canvas_project/canvas_json.hpp"
#include "util/ids.hpp"

namespace halcyra::canvas_project {

namespace {

constexpr const char* kColumns = "SELECT id, project_id, name, data, created_at, updated_at";

CanvasProject canvas_from_row(const db::Row& row) {
  return CanvasProject{row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                       row.get<std::string>(2), row.get<std::optional<std::string>>(3),
                       row.get<std::string>(4), row.get<std::string>(5)};
}

}  // namespace

std::string create_canvas_project(db::Connection& connection,
                                  const std::optional<std::string>& project_id,
                                  const std::string& name, const std::optional<std::string>& data) {
  std::string id = util::new_uuid_v4();
  connection.execute(
      "INSERT INTO canvas_projects (id, project_id, name, data) VALUES (?1, ?2, ?3, ?4)", id,
      project_id, name, data);
  return id;
}

std::vector<CanvasProject> canvas_projects(db::Connection& connection,
                                           const std::optional<std::string>& project_id) {
  if (project_id) {
    db::Statement statement =
        connection.prepare(std::string(kColumns) +
                           " FROM canvas_projects WHERE project_id = ?1 ORDER BY updated_at DESC");
    statement.bind_all(*project_id);
    return statement.query_map(canvas_from_row);
  }
  db::Statement statement =
      connection.prepare(std::string(kColumns) + " FROM canvas_projects ORDER BY updated_at DESC");
  return statement.query_map(canvas_from_row);
}

std::optional<CanvasProject> load_canvas_project(db::Connection& connection,
                                                 const std::string& id) {
  db::Statement statement =
      connection.prepare(std::string(kColumns) + "\n         FROM canvas_projects WHERE id = ?1");
  try {
    statement.bind_all(id);
    return statement.query_optional(canvas_from_row);
  } catch (const db::SqliteError&) {
    return std::nullopt;  // a row that cannot be read counts as not found
  }
}

void update_canvas_project(db::Connection& connection, const std::string& id,
                           const std::optional<std::string>& name,
                           const std::optional<std::string>& data) {
  if (name)
    connection.execute(
        "UPDATE canvas_projects SET name = ?1, updated_at = datetime('now') WHERE id = ?2", *name,
        id);
  if (data)
    connection.execute(
        "UPDATE canvas_projects SET data = ?1, updated_at = datetime('now') WHERE id = ?2", *data,
        id);
}

void delete_canvas_project(db::Connection& connection, const std::string& id) {
  connection.execute("DELETE FROM canvas_projects WHERE id = ?1", id);
}

json::Json build_canvas_project_detail(CanvasProject project) {
  json::Json layout = nullptr;
  if (project.data) {
    try {
      layout = parse_canvas_json(*project.data);
    } catch (const json::ParseError&) {
      layout = nullptr;  // a document that is not JSON is kept as text only
    }
  }
  json::Json detail = json::Json::object();
  detail["id"] = std::move(project.id);
  detail["project_id"] = json::encode(project.project_id);
  detail["name"] = std::move(project.name);
  detail["data"] = json::encode(project.data);
  detail["layoutData"] = std::move(layout);
  detail["canvas_project_path"] = "";
  detail["layout_path"] = "";
  detail["thumbnail_path"] = nullptr;
  detail["created_at"] = std::move(project.created_at);
  detail["updated_at"] = std::move(project.updated_at);
  return detail;
}

}  // namespace halcyra::canvas_project
