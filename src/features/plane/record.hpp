// Plan records: the typed items of a project's plan (states, labels, cycles, modules, members,
// sticky notes, comments, relations and the rest), all kept in the one table pm_records and
// told apart by their kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::plane {

struct PmRecord {
  std::int64_t id = 0;
  std::string project_id;
  std::string kind;
  std::string name;
  std::string body;
  std::optional<std::string> color;
  std::optional<std::string> status;
  std::optional<std::string> group_name;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  double sort_order = 65535;  // written as null when not finite
  std::int64_t archived = 0;
  std::optional<std::int64_t> parent_id;
  std::optional<std::int64_t> requirement_id;
  std::optional<std::string> payload;  // stored text, never parsed
  std::string created_at;
  std::string updated_at;
};

// The select list of every statement that reads plan records, in the record's field order.
inline constexpr const char* kPmRecordColumns =
    "id, project_id, kind, name, body, color, status, group_name, start_date, end_date, "
    "sort_order, archived, parent_id, requirement_id, payload, created_at, updated_at";

// The current row of a statement selecting kPmRecordColumns.
PmRecord pm_record_from_row(db::Statement& statement);

// Refuses a kind outside the 20 known ones: "未知的项目管理类型: " and the kind as given.
void check_pm_kind(std::string_view kind);

// The record of that id. A missing or unreadable row throws "记录不存在: " and the id; a
// statement that cannot be prepared throws db::SqliteError.
PmRecord fetch_pm_record(db::Connection& c, std::int64_t id);

}  // namespace halcyra::plane

HALCYRA_RECORD(halcyra::plane::PmRecord, "PmRecord", field("id", &T::id),
               field("project_id", &T::project_id), field("kind", &T::kind),
               field("name", &T::name), field("body", &T::body), field("color", &T::color),
               field("status", &T::status), field("group_name", &T::group_name),
               field("start_date", &T::start_date), field("end_date", &T::end_date),
               field("sort_order", &T::sort_order), field("archived", &T::archived),
               field("parent_id", &T::parent_id), field("requirement_id", &T::requirement_id),
               field("payload", &T::payload), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
