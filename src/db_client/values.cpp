#include "db_client/values.hpp"

#include <cmath>
#include <set>
#include <string_view>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

json::Json RowSet::columns_json() const {
  json::Json out = json::Json::array();
  for (const auto& c : columns) out.push_back(c);
  return out;
}

RowBuilder::RowBuilder(const std::vector<std::string>& columns) : columns_(columns) {
  std::set<std::string_view> seen(columns.begin(), columns.end());
  distinct_ = seen.size() == columns.size();
}

json::Json RowBuilder::start() const {
  json::Json row = json::Json::object();
  row.get_ref<json::Json::object_t&>().reserve(columns_.size());
  return row;
}

namespace {
// Most values of large results are ASCII; they skip the UTF-8 decoder.
bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}
}  // namespace

json::Json bytes_to_json_text(std::string_view bytes) {
  if (is_ascii(bytes) || util::is_valid_utf8(bytes)) return json::Json(std::string(bytes));
  return json::Json(util::base64_encode(bytes));
}

json::Json text_to_json(std::string_view text) {
  if (is_ascii(text)) return json::Json(std::string(text));
  return json::Json(util::to_valid_utf8(text));
}

json::Json double_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace halcyra::db_client
