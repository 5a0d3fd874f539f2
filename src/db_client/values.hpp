// Result rows as JSON: the RowSet every SQL runner answers and the bytes-to-text rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::db_client {

struct RowSet {
  std::vector<std::string> columns;  // names may repeat
  json::Json rows = json::Json::array();
  // MySQL: for a statement without a result set.
  std::uint64_t affected_rows = 0;
  std::optional<std::uint64_t> last_insert_id;
  // PostgreSQL: the sum of the command completion counts.
  std::uint64_t completion_count = 0;

  json::Json columns_json() const;
};

// Valid UTF-8 as it is, any other bytes as standard Base64.
json::Json bytes_to_json_text(std::string_view bytes);
// Finite doubles as numbers, others as null.
json::Json double_to_json(double value);

// Builds one row object: a repeated column name keeps the place of its first column and the
// value of its last.
inline void set_cell(json::Json& row, const std::string& column, json::Json value) {
  row[column] = std::move(value);
}

}  // namespace halcyra::db_client
