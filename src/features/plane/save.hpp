// Saving a plan record: the values a save reads from the front end's fields object, the
// per-kind rules, the unique names of states, labels, modules and members, and the write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "features/plane/record.hpp"
#include "json/form.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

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

// A member of fields as text: a string trimmed, a number as its JSON text; anything else
// does not count.
struct PmText {
  using described_as = std::string;
  std::string value;
};
// A member of fields as an integer: a JSON integer in range, or a string holding a decimal
// integer with an optional sign; anything else does not count.
struct PmInteger {
  using described_as = std::int64_t;
  std::int64_t value = 0;
};
// A member of fields as a number: a JSON number, or a string holding one.
struct PmNumber {
  using described_as = double;
  double value = 0;
};

// The fields object of a save (json::Form: a member counts only in the shapes above; other
// keys are ignored). Name, body, order and archived change only to a value that counts; the
// optional texts and the links take whatever their key gives, so a null (or a value that does
// not count) clears them; `payload` is stored as the text a string holds, any other JSON value
// as its JSON text, null clearing it.
struct PmFields {
  std::optional<PmText> name;
  std::optional<PmText> body;
  json::Given<PmText> color;
  json::Given<PmText> status;
  json::Given<PmText> group_name;
  json::Given<PmText> start_date;
  json::Given<PmText> end_date;
  std::optional<PmNumber> sort_order;
  std::optional<PmInteger> archived;
  json::Given<PmInteger> parent_id;
  json::Given<PmInteger> requirement_id;
  json::Given<json::Json> payload;
};

// Overwrites the values fields gives.
void apply_pm_fields(PmRecordFields& values, const PmFields& fields);

// The per-kind rules; throws app::CommandError with the first rule's text that fails.
void validate_pm_record(std::string_view kind, const PmRecordFields& values);

// States, labels, modules and members have names unique in their project and kind.
void check_pm_name_unique(db::Connection& c, const std::string& project_id, std::string_view kind,
                          const std::string& name, std::optional<std::int64_t> id);

// Creates (no id) or changes the record and answers it as stored. project_id is trimmed and
// not empty, kind already checked.
PmRecord save_pm_record(db::Connection& c, const std::string& project_id, const std::string& kind,
                        std::optional<std::int64_t> id, const PmFields& fields);

}  // namespace halcyra::plane

template <>
struct halcyra::json::Decoder<halcyra::plane::PmText> {
  static halcyra::plane::PmText decode(const Json& value);
};
template <>
struct halcyra::json::Decoder<halcyra::plane::PmInteger> {
  static halcyra::plane::PmInteger decode(const Json& value);
};
template <>
struct halcyra::json::Decoder<halcyra::plane::PmNumber> {
  static halcyra::plane::PmNumber decode(const Json& value);
};

HALCYRA_RECORD(halcyra::plane::PmFields, "PmFields", field("name", &T::name),
               field("body", &T::body), field("color", &T::color, kDefault),
               field("status", &T::status, kDefault),
               field("group_name", &T::group_name, kDefault),
               field("start_date", &T::start_date, kDefault),
               field("end_date", &T::end_date, kDefault), field("sort_order", &T::sort_order),
               field("archived", &T::archived), field("parent_id", &T::parent_id, kDefault),
               field("requirement_id", &T::requirement_id, kDefault),
               field("payload", &T::payload, kDefault));
