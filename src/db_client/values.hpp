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
// Text as a JSON string, each invalid UTF-8 sequence replaced by U+FFFD.
json::Json text_to_json(std::string_view text);
// Finite doubles as numbers, others as null.
json::Json double_to_json(double value);

// Builds row objects for a column list: a repeated column name keeps the place of its first
// column and the value of its last. With distinct names the cells are appended without a
// lookup (large results spend their time here).
class RowBuilder {
 public:
  explicit RowBuilder(const std::vector<std::string>& columns);
  json::Json start() const;
  void set(json::Json& row, std::size_t index, json::Json value) const {
    if (distinct_)
      row.get_ref<json::Json::object_t&>().emplace_back(columns_[index], std::move(value));
    else
      row[columns_[index]] = std::move(value);
  }

 private:
  const std::vector<std::string>& columns_;
  bool distinct_;
};

}  // namespace halcyra::db_client
