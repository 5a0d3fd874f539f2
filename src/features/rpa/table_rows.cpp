#include "features/rpa/table_rows.hpp"

#include <unordered_map>
#include <utility>

#include "features/rpa/values.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::rpa {

using json::Json;

std::vector<std::string> rpa_values_to_texts(const Json& row) {
  std::vector<std::string> out;
  if (!row.is_array()) return out;
  out.reserve(row.size());
  for (const Json& cell : row) out.push_back(json_value_to_text(cell));
  return out;
}

Json record_from_row(const Json& row, const std::vector<std::string>& headers) {
  Json record = Json::object();
  std::size_t cells = row.is_array() ? row.size() : 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::string key = headers[i].empty() ? "column" + std::to_string(i + 1) : headers[i];
    record[key] = i < cells ? row[i] : Json();
  }
  return record;
}

Json records_from_rows(const Json& rows, const std::vector<std::string>& headers) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const Json& row : rows) out.push_back(record_from_row(row, headers));
  return out;
}

Json records_from_rows(Json&& rows, const std::vector<std::string>& headers) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  // Each field of a record once, in the order its name first comes, taking the cell of the
  // last header of that name (as record_from_row's assignments leave it).
  std::vector<std::pair<std::string, std::size_t>> fields;
  json::SeededStringMap<std::size_t> field_of;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::string key = headers[i].empty() ? "column" + std::to_string(i + 1) : headers[i];
    auto [it, added] = field_of.try_emplace(key, fields.size());
    if (added)
      fields.emplace_back(std::move(key), i);
    else
      fields[it->second].second = i;
  }
  auto& records = out.get_ref<Json::array_t&>();
  records.reserve(rows.size());
  for (Json& row : rows) {
    Json record = Json::object();
    // The names are distinct, so the fields go in without the object's search by name.
    auto& members = record.get_ref<Json::object_t&>();
    members.reserve(fields.size());
    const std::size_t cells = row.is_array() ? row.size() : 0;
    for (const auto& [key, from] : fields)
      members.emplace_back(key, from < cells ? std::move(row[from]) : Json());
    row = Json();
    records.push_back(std::move(record));
  }
  rows = Json();
  return out;
}

Json header_texts_to_values(const std::vector<std::string>& headers) {
  Json out = Json::array();
  for (const std::string& name : headers) out.push_back(name);
  return out;
}

Json rows_from_list_items(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (item.is_array()) out.push_back(item);
    else out.push_back(Json::array({item}));
  }
  return out;
}

}  // namespace halcyra::rpa
