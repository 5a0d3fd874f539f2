#include "db_client/values.hpp"

#include <cmath>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

json::Json RowSet::columns_json() const {
  json::Json out = json::Json::array();
  for (const auto& c : columns) out.push_back(c);
  return out;
}

json::Json bytes_to_json_text(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return json::Json(std::string(bytes));
  return json::Json(util::base64_encode(bytes));
}

json::Json double_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace halcyra::db_client
