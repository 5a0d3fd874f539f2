#include "features/rpa/table_rows.hpp"

#include "features/rpa/values.hpp"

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
