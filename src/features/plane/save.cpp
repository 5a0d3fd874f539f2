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

const json::Json* member(const json::Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  return json::find_member(fields, key);
}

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

std::optional<std::string> pm_field_text(const json::Json& fields, std::string_view key) {
  const json::Json* value = member(fields, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string())
    return std::string(util::trim_unicode(value->get_ref<const std::string&>()));
  if (value->is_number()) return json::dump(*value);
  return std::nullopt;
}

std::optional<std::int64_t> pm_field_integer(const json::Json& fields, std::string_view key) {
  const json::Json* value = member(fields, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return json::integer_as_i64(*value);
  if (value->is_string())
    return util::parse_decimal_int64(util::trim_unicode(value->get_ref<const std::string&>()));
  return std::nullopt;
}

void apply_pm_fields(PmRecordFields& v, const json::Json& fields) {
  auto has = [&](std::string_view key) { return member(fields, key) != nullptr; };
  // Name and body change only to a text value.
  if (auto text = pm_field_text(fields, "name")) v.name = *text;
  if (auto text = pm_field_text(fields, "body")) v.body = *text;
  // The optional texts take whatever the key gives, so a null (or a value that is no text)
  // clears them.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"color", &v.color},
      {"status", &v.status},
      {"group_name", &v.group_name},
      {"start_date", &v.start_date},
      {"end_date", &v.end_date}};
  for (const auto& [key, target] : texts)
    if (has(key)) *target = pm_field_text(fields, key);
  if (const json::Json* order = member(fields, "sort_order")) {
    if (order->is_string()) {
      std::string_view text = util::trim_unicode(order->get_ref<const std::string&>());
      if (auto parsed = util::parse_double(text))
        v.sort_order = *parsed;
    } else if (order->is_number()) {
      v.sort_order = order->get<double>();
    }
  }
  if (auto archived = pm_field_integer(fields, "archived")) v.archived = *archived;
  if (has("parent_id")) v.parent_id = pm_field_integer(fields, "parent_id");
  if (has("requirement_id")) v.requirement_id = pm_field_integer(fields, "requirement_id");
  if (const json::Json* payload = member(fields, "payload")) {
    if (payload->is_null())
      v.payload.reset();
    else if (payload->is_string())
      v.payload = payload->get<std::string>();
    else
      v.payload = json::dump(*payload);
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
                        std::optional<std::int64_t> id, const json::Json& fields) {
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
