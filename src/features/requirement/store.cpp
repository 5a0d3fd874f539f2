#include "features/requirement/store.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "app/errors.hpp"
#include "util/text.hpp"

namespace halcyra::requirement {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

std::string select_by_id() {
  return std::string("SELECT ") + kRequirementColumns + " FROM requirements WHERE id = ?1";
}

std::string select_where(std::string_view rest) {
  return std::string("SELECT ") + kRequirementColumns + " FROM requirements WHERE " +
         std::string(rest);
}

// "?,?,?": one anonymous parameter per id.
std::string placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void bind_ids(db::Statement& statement, const std::vector<std::int64_t>& ids, int first) {
  int index = first;
  for (std::int64_t id : ids) statement.bind(index++, id);
}

// Ids bound to one statement at most: SQLite refuses a statement of more than 32,766
// parameters, and a list from the front end may be longer.
constexpr std::size_t kIdsPerStatement = 10000;

// Answers the sum of run(chunk) over the ids in chunks of kIdsPerStatement, all within one
// savepoint, so the whole list is changed or none of it. Each id is given once: the counts are
// those of one statement over the whole list, which counts a row once however often it is named.
template <class F>
std::int64_t over_id_chunks(db::Connection& c, const std::vector<std::int64_t>& ids, F&& run) {
  std::vector<std::int64_t> unique = ids;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  return c.savepoint([&] {
    std::int64_t count = 0;
    for (std::size_t at = 0; at < unique.size(); at += kIdsPerStatement) {
      const auto from = unique.begin() + static_cast<std::ptrdiff_t>(at);
      const auto to = unique.begin() +
                      static_cast<std::ptrdiff_t>(std::min(unique.size(), at + kIdsPerStatement));
      count += run(std::vector<std::int64_t>(from, to));
    }
    return count;
  });
}

// True when candidate is id or lies below it in the tree: walking up from candidate through
// parent_id reaches id. UNION keeps the walk finite when the stored links already loop.
bool is_self_or_descendant(db::Connection& c, std::int64_t candidate, std::int64_t id) {
  if (candidate == id) return true;
  return c
      .query_optional_value<std::int64_t>(
          "WITH RECURSIVE up(id) AS ("
          " SELECT parent_id FROM requirements WHERE id = ?1"
          " UNION SELECT r.parent_id FROM requirements r JOIN up ON r.id = up.id)"
          " SELECT 1 FROM up WHERE id = ?2 LIMIT 1",
          candidate, id)
      .has_value();
}

}  // namespace

Requirement create_requirement(db::Connection& c, const NewRequirement& f) {
  std::optional<std::string> owner = f.owner;
  if (owner && util::trim_unicode(*owner).empty()) owner.reset();
  c.execute(
      "INSERT INTO requirements (parent_id, tab_id, tab_name, project_id, project_name,\n"
      "       subject, description, complexity, code_summary, attachments, status,\n"
      "       conversation_id, task_id, is_draft, metadata, owner)\n"
      "       VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      f.parent_id, f.tab_id, f.tab_name, f.project_id, f.project_name, f.subject, f.description,
      f.complexity.value_or("2"), f.code_summary, f.attachments, f.status.value_or("created"),
      f.conversation_id, f.task_id, f.is_draft.value_or(0), f.metadata, owner);
  return get_requirement(c, c.last_insert_rowid());
}

std::string list_requirements_json(db::Connection& c, const std::optional<std::string>& project_id,
                                   const std::optional<std::int64_t>& tab_id,
                                   const std::optional<std::string>& status) {
  std::string sql = select_where(
      "COALESCE(is_draft, 0) = 0 AND (archived_at IS NULL OR archived_at = '')");
  if (project_id) sql += " AND project_id = ?";
  if (tab_id) sql += " AND tab_id = ?";
  if (status) sql += " AND status = ?";
  sql += " ORDER BY parent_id ASC NULLS FIRST, created_at ASC";
  db::Statement statement = c.prepare(sql);
  int index = 1;
  if (project_id) statement.bind(index++, *project_id);
  if (tab_id) statement.bind(index++, *tab_id);
  if (status) statement.bind(index++, *status);
  return read_requirements_json(statement);
}

std::string list_draft_requirements_json(db::Connection& c, const std::string& project_id) {
  db::Statement statement = c.prepare(select_where(
      "COALESCE(is_draft, 0) = 1 AND (archived_at IS NULL OR archived_at = '') AND project_id = "
      "?1 ORDER BY updated_at DESC"));
  statement.bind(1, project_id);
  return read_requirements_json(statement);
}

std::string list_archived_requirements_json(db::Connection& c, const std::string& project_id) {
  db::Statement statement = c.prepare(select_where(
      "COALESCE(is_draft, 0) = 0 AND archived_at IS NOT NULL AND archived_at != '' AND "
      "project_id = ?1 ORDER BY archived_at DESC"));
  statement.bind(1, project_id);
  return read_requirements_json(statement);
}

Requirement get_requirement(db::Connection& c, std::int64_t id) {
  db::Statement statement = c.prepare(select_by_id());
  statement.bind_all(id);
  return read_requirement(statement);
}

Requirement update_requirement(db::Connection& c, const RequirementUpdate& u) {
  // A parent link that would close a loop is refused before any field is written.
  if (!u.clear_parent && u.parent_id && is_self_or_descendant(c, *u.parent_id, u.id))
    throw app::CommandError(kParentCycleText);

  auto set = [&](std::string_view column, const auto& value) {
    if (!value) return;
    c.execute("UPDATE requirements SET " + std::string(column) + " = ?1, updated_at = " +
                  std::string(kNow) + " WHERE id = ?2",
              *value, u.id);
  };
  set("subject", u.subject);
  set("description", u.description);
  set("status", u.status);
  set("complexity", u.complexity);
  set("tab_id", u.tab_id);
  set("tab_name", u.tab_name);
  set("project_id", u.project_id);
  set("project_name", u.project_name);
  set("code_summary", u.code_summary);
  set("attachments", u.attachments);
  set("conversation_id", u.conversation_id);
  set("task_id", u.task_id);
  set("is_draft", u.is_draft);
  set("owner", u.owner);
  set("blocks", u.blocks);
  set("blocked_by", u.blocked_by);
  set("metadata", u.metadata);
  set("archived_at", u.archived_at);
  if (u.clear_archived)
    c.execute("UPDATE requirements SET archived_at = NULL, updated_at = " + std::string(kNow) +
                  " WHERE id = ?1",
              u.id);
  if (u.clear_parent)
    c.execute("UPDATE requirements SET parent_id = NULL, updated_at = " + std::string(kNow) +
                  " WHERE id = ?1",
              u.id);
  else
    set("parent_id", u.parent_id);
  return get_requirement(c, u.id);
}

std::int64_t batch_update_requirements(db::Connection& c, const BatchUpdate& u) {
  return over_id_chunks(c, u.ids, [&](const std::vector<std::int64_t>& ids) {
    const std::string list = placeholders(ids.size());
    std::int64_t count = 0;
    auto set = [&](std::string_view column, const auto& value) {
      if (!value) return;
      db::Statement statement =
          c.prepare("UPDATE requirements SET " + std::string(column) +
                    " = ?1, updated_at = " + std::string(kNow) + " WHERE id IN (" + list + ")");
      statement.bind(1, *value);
      bind_ids(statement, ids, 2);
      count += statement.execute();
    };
    set("status", u.status);
    set("tab_id", u.tab_id);
    set("tab_name", u.tab_name);
    set("complexity", u.complexity);
    return count;
  });
}

std::int64_t batch_queue_requirements(db::Connection& c, const std::vector<std::int64_t>& ids) {
  return over_id_chunks(c, ids, [&](const std::vector<std::int64_t>& chunk) -> std::int64_t {
    db::Statement statement =
        c.prepare("UPDATE requirements SET status = 'queued', updated_at = " + std::string(kNow) +
                  " WHERE id IN (" + placeholders(chunk.size()) +
                  ") AND status NOT IN ('in_progress','queued')");
    bind_ids(statement, chunk, 1);
    return statement.execute();
  });
}

std::int64_t cancel_requirements(db::Connection& c, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  return over_id_chunks(c, ids, [&](const std::vector<std::int64_t>& chunk) -> std::int64_t {
    db::Statement statement = c.prepare(
        "UPDATE requirements SET status = 'cancelled', updated_at = " + std::string(kNow) +
        " WHERE id IN (" + placeholders(chunk.size()) + ")");
    bind_ids(statement, chunk, 1);
    return statement.execute();
  });
}

void delete_requirement(db::Connection& c, std::int64_t id) {
  c.execute("UPDATE requirements SET parent_id = NULL WHERE parent_id = ?1", id);
  c.execute(
      "DELETE FROM pm_records WHERE kind IN ('comment', 'activity', 'link', 'notification', "
      "'subscription') AND requirement_id = ?1",
      id);
  c.execute(
      "DELETE FROM pm_records WHERE kind = 'relation' AND (requirement_id = ?1 OR parent_id = ?1)",
      id);
  c.execute(
      "DELETE FROM pm_records WHERE kind = 'favorite' AND status = 'work_item' AND parent_id = ?1",
      id);
  c.execute("DELETE FROM requirements WHERE id = ?1", id);
}

}  // namespace halcyra::requirement
