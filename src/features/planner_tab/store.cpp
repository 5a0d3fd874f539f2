#include "features/planner_tab/store.hpp"

#include "features/requirement/row_record.hpp"

namespace halcyra::planner_tab {

namespace {

constexpr const char* kTabColumns =
    "SELECT id, name, project_id, sort_order, created_at, updated_at";

PlannerTab read_tab(db::Connection& c, std::int64_t id) {
  db::Statement statement =
      c.prepare(std::string(kTabColumns) + "\n                 FROM planner_tabs WHERE id = ?1");
  statement.bind_all(id);
  return statement.query_row([&](const db::Row&) {
    return requirement::record_from_row<PlannerTab>(statement);
  });
}

}  // namespace

std::string list_planner_tabs_json(db::Connection& c,
                                   const std::optional<std::string>& project_id) {
  if (!project_id) {
    db::Statement statement = c.prepare(std::string(kTabColumns) +
                                        " FROM planner_tabs ORDER BY sort_order ASC, id ASC");
    return requirement::rows_as_json<PlannerTab>(statement);
  }
  db::Statement statement = c.prepare(
      std::string(kTabColumns) +
      " FROM planner_tabs WHERE project_id = ?1 ORDER BY sort_order ASC, id ASC");
  statement.bind_all(*project_id);
  return requirement::rows_as_json<PlannerTab>(statement);
}

PlannerTab create_planner_tab(db::Connection& c, const std::string& name,
                              const std::optional<std::string>& project_id,
                              std::int64_t sort_order) {
  c.execute("INSERT INTO planner_tabs (name, project_id, sort_order) VALUES (?1, ?2, ?3)", name,
            project_id, sort_order);
  return read_tab(c, c.last_insert_rowid());
}

PlannerTab update_planner_tab(db::Connection& c, std::int64_t id,
                              const std::optional<std::string>& name,
                              const std::optional<std::int64_t>& sort_order) {
  if (name)
    c.execute(
        "UPDATE planner_tabs SET name = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
        "WHERE id = ?2",
        *name, id);
  if (sort_order)
    c.execute(
        "UPDATE planner_tabs SET sort_order = ?1, updated_at = "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?2",
        *sort_order, id);
  return read_tab(c, id);
}

void delete_planner_tab(db::Connection& c, std::int64_t id) {
  c.execute("UPDATE requirements SET tab_id = NULL, tab_name = NULL WHERE tab_id = ?1", id);
  c.execute("DELETE FROM planner_tabs WHERE id = ?1", id);
}

}  // namespace halcyra::planner_tab
