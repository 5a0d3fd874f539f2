// Planner tabs: the named, ordered headings under which a project's requirements are filed.
// Each function runs inside the caller's hold of the database lock and throws db::SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::planner_tab {

struct PlannerTab {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> project_id;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

// Every tab, or those of one project, by sort_order and then id; as the JSON text of the list.
std::string list_planner_tabs_json(db::Connection& c, const std::optional<std::string>& project_id);
// name is already trimmed and not empty.
PlannerTab create_planner_tab(db::Connection& c, const std::string& name,
                              const std::optional<std::string>& project_id,
                              std::int64_t sort_order);
// Renames and moves as given; an id without a tab throws "Query returned no rows".
PlannerTab update_planner_tab(db::Connection& c, std::int64_t id,
                              const std::optional<std::string>& name,
                              const std::optional<std::int64_t>& sort_order);
// Detaches the tab's requirements (tab id and name), then removes the tab.
void delete_planner_tab(db::Connection& c, std::int64_t id);

}  // namespace halcyra::planner_tab

HALCYRA_RECORD(halcyra::planner_tab::PlannerTab, "PlannerTab", field("id", &T::id),
               field("name", &T::name), field("project_id", &T::project_id),
               field("sort_order", &T::sort_order), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
