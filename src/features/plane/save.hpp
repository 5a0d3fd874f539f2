// Saving a plan record: the values a save reads from the front end's fields object, the
// per-kind rules, the unique names of states, labels, modules and members, and the write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "features/plane/record.hpp"
#include "json/json.hpp"

namespace halcyra::plane {

// The columns a save may set.
struct PmRecordFields {
  std::optional<std::int64_t> parent_id;
  std::optional<std::int64_t> requirement_id;
  std::string name;
  std::string body;
  std::optional<std::string> color;
  std::optional<std::string> status;
  std::optional<std::string> group_name;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> payload;
  double sort_order = 65535;
  std::int64_t archived = 0;
};

PmRecordFields pm_fields_from_record(const PmRecord& record);

// A member of fields as text: a string trimmed, a number as its JSON text; anything else none.
std::optional<std::string> pm_field_text(const json::Json& fields, std::string_view key);
// A member of fields as an integer: a JSON integer in range, or a string holding a decimal
// integer with an optional sign; anything else none.
std::optional<std::int64_t> pm_field_integer(const json::Json& fields, std::string_view key);

// Overwrites the values fields has keys for (see the rules per key in save.cpp).
void apply_pm_fields(PmRecordFields& values, const json::Json& fields);

// The per-kind rules; throws app::CommandError with the first rule's text that fails.
void validate_pm_record(std::string_view kind, const PmRecordFields& values);

// States, labels, modules and members have names unique in their project and kind.
void check_pm_name_unique(db::Connection& c, const std::string& project_id, std::string_view kind,
                          const std::string& name, std::optional<std::int64_t> id);

// Creates (no id) or changes the record and answers it as stored. project_id is trimmed and
// not empty, kind already checked.
PmRecord save_pm_record(db::Connection& c, const std::string& project_id, const std::string& kind,
                        std::optional<std::int64_t> id, const json::Json& fields);

}  // namespace halcyra::plane
