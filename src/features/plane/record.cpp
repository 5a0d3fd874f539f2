#include "features/plane/record.hpp"

#include <array>

#include "app/errors.hpp"
#include "features/requirement/row_record.hpp"

namespace halcyra::plane {

namespace {

constexpr std::array<std::string_view, 20> kKinds = {
    "me",      "view",    "page",     "link",     "state",    "label",        "cycle",
    "module",  "sticky",  "intake",   "member",   "project",  "meeting",      "comment",
    "favorite", "estimate", "activity", "relation", "notification", "subscription"};

}  // namespace

PmRecord pm_record_from_row(db::Statement& statement) {
  return requirement::record_from_row<PmRecord>(statement);
}

void check_pm_kind(std::string_view kind) {
  for (std::string_view known : kKinds)
    if (known == kind) return;
  throw app::CommandError("未知的项目管理类型: " + std::string(kind));
}

PmRecord fetch_pm_record(db::Connection& c, std::int64_t id) {
  db::Statement statement =
      c.prepare(std::string("SELECT ") + kPmRecordColumns + " FROM pm_records WHERE id = ?1");
  try {
    statement.bind_all(id);
    return statement.query_row([&](const db::Row&) { return pm_record_from_row(statement); });
  } catch (const db::SqliteError&) {
    throw app::CommandError("记录不存在: " + std::to_string(id));
  }
}

}  // namespace halcyra::plane
