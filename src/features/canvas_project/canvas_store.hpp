// Canvas documents: named texts the front end draws, stored in canvas_projects, optionally
// under a project. Every function but build_canvas_project_detail runs on the connection its
// caller holds under the database lock; statement failures pass as db::SqliteError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::canvas_project {

struct CanvasProject {
  std::string id;
  std::optional<std::string> project_id;
  std::string name;
  std::optional<std::string> data;
  std::string created_at;
  std::string updated_at;
};

inline constexpr const char* kCanvasProjectMissing = "Canvas project not found";

// Stores a new canvas project and answers its id.
std::string create_canvas_project(db::Connection& connection,
                                  const std::optional<std::string>& project_id,
                                  const std::string& name, const std::optional<std::string>& data);
// Newest update first; every canvas project, or those of the project.
std::vector<CanvasProject> canvas_projects(db::Connection& connection,
                                           const std::optional<std::string>& project_id);
// None when no row has the id or the row cannot be read; only a statement that cannot be
// prepared throws.
std::optional<CanvasProject> load_canvas_project(db::Connection& connection, const std::string& id);
void update_canvas_project(db::Connection& connection, const std::string& id,
                           const std::optional<std::string>& name,
                           const std::optional<std::string>& data);
void delete_canvas_project(db::Connection& connection, const std::string& id);

// The detail view: the record's fields with the document parsed under "layoutData" (null when
// it is missing or not one JSON text) and the three fixed path members.
json::Json build_canvas_project_detail(CanvasProject project);

}  // namespace halcyra::canvas_project

HALCYRA_RECORD(halcyra::canvas_project::CanvasProject, "CanvasProject",
               field("id", &T::id), field("project_id", &T::project_id), field("name", &T::name),
               field("data", &T::data), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
