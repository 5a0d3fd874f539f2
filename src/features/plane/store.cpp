#include "features/plane/store.hpp"

#include <optional>

#include "app/errors.hpp"
#include "features/requirement/row_record.hpp"
#include "util/text.hpp"

namespace halcyra::plane {

namespace {

struct DefaultState {
  const char* name;
  const char* color;
  const char* group;
  double sort_order;
  const char* payload;
};

// The workflow states a project starts with, in the order they are inserted.
constexpr DefaultState kDefaultPmStates[] = {
    {"待规划", "#60646C", "backlog", 15000, "default"},
    {"待处理", "#60646C", "unstarted", 25000, ""},
    {"进行中", "#F59E0B", "started", 35000, ""},
    {"已完成", "#46A758", "completed", 45000, ""},
    {"已取消", "#9AA4BC", "cancelled", 55000, ""},
};

// The project's view settings, written once with its project record; only the front end
// reads them.
constexpr const char* kDefaultPmProjectSettings =
    R"({"cycle_view":true,"module_view":true,"issue_views_view":true,"page_view":true,)"
    R"("intake_view":true,"timezone":"Asia/Shanghai","archive_in":0,"close_in":0})";

void ensure_pm_project_record(db::Connection& c, const std::string& project_id,
                              const std::string& project_name) {
  if (c.query_value<std::int64_t>(
          "SELECT COUNT(1) FROM pm_records WHERE project_id = ?1 AND kind = 'project'",
          project_id) > 0)
    return;
  c.execute(
      "INSERT INTO pm_records (project_id, kind, name, body, payload)\n"
      "         VALUES (?1, 'project', ?2, ?3, ?4)",
      project_id, pm_project_key(project_name), project_name, kDefaultPmProjectSettings);
}

void ensure_pm_default_states(db::Connection& c, const std::string& project_id) {
  if (c.query_value<std::int64_t>(
          "SELECT COUNT(1) FROM pm_records WHERE project_id = ?1 AND kind = 'state'",
          project_id) > 0)
    return;
  for (const DefaultState& s : kDefaultPmStates)
    c.execute(
        "INSERT INTO pm_records (project_id, kind, name, color, group_name, sort_order, payload)\n"
        "         VALUES (?1, 'state', ?2, ?3, ?4, ?5, ?6)",
        project_id, s.name, s.color, s.group, s.sort_order, s.payload);
}

}  // namespace

std::string pm_project_key(std::string_view project_name) {
  std::string key;
  std::size_t pos = 0;
  while (pos < project_name.size() && key.size() < 5) {
    char32_t c = util::decode_utf8(project_name, pos);
    if (c >= 'a' && c <= 'z')
      key += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      key += static_cast<char>(c);
  }
  return key.empty() ? "PRJ" : key;
}

PmRecord ensure_pm_plan(db::Connection& c, const std::string& project_id,
                        const std::string& project_name) {
  // One transaction: a failure leaves neither a project record without its states nor a
  // partial set of states, which later calls would never complete.
  c.transaction([&] {
    ensure_pm_project_record(c, project_id, project_name);
    ensure_pm_default_states(c, project_id);
  });
  db::Statement statement = c.prepare(std::string("SELECT ") + kPmRecordColumns +
                                      " FROM pm_records WHERE project_id = ?1 AND kind = "
                                      "'project' LIMIT 1");
  statement.bind_all(project_id);
  return statement.query_row([&](const db::Row&) { return pm_record_from_row(statement); });
}

std::string list_pm_records_json(db::Connection& c, const std::string& project_id,
                                 const std::string& kind, bool archived) {
  const std::string select = std::string("SELECT ") + kPmRecordColumns + " FROM pm_records\n";
  const std::int64_t flag = archived ? 1 : 0;
  if (kind == "*") {
    db::Statement statement = c.prepare(select +
                                        "         WHERE project_id = ?1 AND archived = ?2\n"
                                        "         ORDER BY sort_order ASC, id ASC");
    statement.bind_all(project_id, flag);
    return requirement::rows_as_json<PmRecord>(statement);
  }
  db::Statement statement =
      c.prepare(select +
                "         WHERE project_id = ?1 AND kind = ?2 AND archived = ?3\n"
                "         ORDER BY sort_order ASC, id ASC");
  statement.bind_all(project_id, kind, flag);
  return requirement::rows_as_json<PmRecord>(statement);
}

void remove_pm_record(db::Connection& c, std::int64_t id) {
  PmRecord record = fetch_pm_record(c, id);
  if (record.kind == "state") {
    auto others = c.query_value<std::int64_t>(
        "SELECT COUNT(1) FROM pm_records\n"
        "         WHERE project_id = ?1 AND kind = 'state' AND group_name = ?2 AND id != ?3",
        record.project_id, record.group_name.value_or(""), id);
    if (others == 0) throw app::CommandError("每个状态分组至少保留一个状态");
  }
  // The intake's draft requirement and the record go together or not at all.
  c.transaction([&] {
    if (record.kind == "intake" && record.status != "1" && record.requirement_id)
      c.execute("DELETE FROM requirements WHERE id = ?1 AND COALESCE(is_draft, 0) = 1",
                *record.requirement_id);
    c.execute("DELETE FROM pm_records WHERE id = ?1", id);
  });
}

}  // namespace halcyra::plane
