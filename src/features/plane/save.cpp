#include "features/plane/save.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "app/errors.hpp"
#include "json/integers.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::plane {

namespace {

bool is_one_of(const std::optional<std::string>& value,
               std::initializer_list<std::string_view> allowed) {
  if (!value) return false;
  for (std::string_view a : allowed)
    if (*value == a) return true;
  return false;
}

bool has_unique_names(std::string_view kind) {
  return kind == "state" || kind == "label" || kind == "module" || kind == "member";
}

}  // namespace

PmRecordFields pm_fields_from_record(const PmRecord& r) {
  PmRecordFields f;
  f.parent_id = r.parent_id;
  f.requirement_id = r.requirement_id;
  f.name = r.name;
  f.body = r.body;
  f.color = r.color;
  f.status = r.status;
  f.group_name = r.group_name;
  f.start_date = r.start_date;
  f.end_date = r.end_date;
  f.payload = r.payload;
  // A stored value that is not finite reaches the front end as null and is saved as the default.
  f.sort_order = std::isfinite(r.sort_order) ? r.sort_order : 65535;
  f.archived = r.archived;
  return f;
}

void apply_pm_fields(PmRecordFields& v, const PmFields& fields) {
  if (fields.name) v.name = fields.name->value;
  if (fields.body) v.body = fields.body->value;
  const std::pair<const json::Given<PmText>*, std::optional<std::string>*> texts[] = {
      {&fields.color, &v.color},
      {&fields.status, &v.status},
      {&fields.group_name, &v.group_name},
      {&fields.start_date, &v.start_date},
      {&fields.end_date, &v.end_date}};
  for (const auto& [given, target] : texts)
    if (given->given) *target = given->value ? std::optional(given->value->value) : std::nullopt;
  if (fields.sort_order) v.sort_order = fields.sort_order->value;
  if (fields.archived) v.archived = fields.archived->value;
  const std::pair<const json::Given<PmInteger>*, std::optional<std::int64_t>*> links[] = {
      {&fields.parent_id, &v.parent_id}, {&fields.requirement_id, &v.requirement_id}};
  for (const auto& [given, target] : links)
    if (given->given) *target = given->value ? std::optional(given->value->value) : std::nullopt;
  if (fields.payload.given) {
    const json::Json& payload = *fields.payload.value;
    if (payload.is_null())
      v.payload.reset();
    else if (payload.is_string())
      v.payload = payload.get<std::string>();
    else
      v.payload = json::dump(payload);
  }
}

void validate_pm_record(std::string_view kind, const PmRecordFields& v) {
  if (kind != "page" && kind != "sticky" && util::trim_unicode(v.name).empty())
    throw app::CommandError("名称不能为空");
  if (kind == "sticky" && util::trim_unicode(v.body).empty())
    throw app::CommandError("便签内容不能为空");
  if (v.start_date && v.end_date && !v.start_date->empty() && !v.end_date->empty() &&
      *v.end_date < *v.start_date)
    throw app::CommandError("结束时间不能早于开始时间");
  if (kind == "member" && !is_one_of(v.status, {"admin", "member", "guest"}))
    throw app::CommandError("成员角色不合法");
  if (kind == "state" &&
      !is_one_of(v.group_name,
                 {"backlog", "unstarted", "started", "completed", "cancelled", "triage"}))
    throw app::CommandError("状态分组不合法");
}

void check_pm_name_unique(db::Connection& c, const std::string& project_id, std::string_view kind,
                          const std::string& name, std::optional<std::int64_t> id) {
  if (!has_unique_names(kind)) return;
  auto count = c.query_value<std::int64_t>(
      "SELECT COUNT(1) FROM pm_records\n"
      "         WHERE project_id = ?1 AND kind = ?2 AND name = ?3 AND (?4 IS NULL OR id != ?4)",
      project_id, kind, name, id);
  if (count > 0) throw app::CommandError(std::string(kind) + " 名称已存在: " + name);
}

PmRecord save_pm_record(db::Connection& c, const std::string& project_id, const std::string& kind,
                        std::optional<std::int64_t> id, const PmFields& fields) {
  PmRecordFields values;
  if (id) {
    PmRecord stored = fetch_pm_record(c, *id);
    if (stored.project_id != project_id || stored.kind != kind)
      throw app::CommandError("记录不属于当前项目");
    values = pm_fields_from_record(stored);
  } else if (kind == "state") {
    values.group_name = "unstarted";
  }
  apply_pm_fields(values, fields);
  if (!values.status || values.status->empty()) {
    if (kind == "intake") values.status = "-2";
    else if (kind == "module") values.status = "planned";
    else if (kind == "member") values.status = "member";
  }
  validate_pm_record(kind, values);
  check_pm_name_unique(c, project_id, kind, values.name, id);

  const PmRecordFields& v = values;
  if (!id) {
    c.execute(
        "INSERT INTO pm_records (\n"
        "  project_id, kind, name, body, color, status, group_name, start_date, end_date,\n"
        "  sort_order, archived, parent_id, requirement_id, payload\n"
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        project_id, kind, v.name, v.body, v.color, v.status, v.group_name, v.start_date,
        v.end_date, v.sort_order, v.archived, v.parent_id, v.requirement_id, v.payload);
    id = c.last_insert_rowid();
  } else {
    c.execute(
        "UPDATE pm_records SET name=?1, body=?2, color=?3, status=?4, group_name=?5,\n"
        "  start_date=?6, end_date=?7, sort_order=?8, archived=?9, parent_id=?10,\n"
        "  requirement_id=?11, payload=?12,\n"
        "  updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
        "  WHERE id=?13",
        v.name, v.body, v.color, v.status, v.group_name, v.start_date, v.end_date, v.sort_order,
        v.archived, v.parent_id, v.requirement_id, v.payload, *id);
  }
  return fetch_pm_record(c, *id);
}

}  // namespace halcyra::plane

using halcyra::json::Json;

halcyra::plane::PmText halcyra::json::Decoder<halcyra::plane::PmText>::decode(const Json& value) {
  if (value.is_string())
    return {std::string(halcyra::util::trim_unicode(value.get_ref<const std::string&>()))};
  if (value.is_number()) return {dump(value)};
  fail_invalid_type(value, "a string or a number");
}

halcyra::plane::PmInteger halcyra::json::Decoder<halcyra::plane::PmInteger>::decode(
    const Json& value) {
  std::optional<std::int64_t> number;
  if (value.is_number())
    number = integer_as_i64(value);
  else if (value.is_string())
    number = halcyra::util::parse_decimal_int64(
        halcyra::util::trim_unicode(value.get_ref<const std::string&>()));
  if (!number) fail_invalid_type(value, "i64");
  return {*number};
}

halcyra::plane::PmNumber halcyra::json::Decoder<halcyra::plane::PmNumber>::decode(
    const Json& value) {
  if (value.is_number()) return {value.get<double>()};
  if (value.is_string())
    if (auto parsed = halcyra::util::parse_double(
            halcyra::util::trim_unicode(value.get_ref<const std::string&>())))
      return {*parsed};
  fail_invalid_type(value, "f64");
}
