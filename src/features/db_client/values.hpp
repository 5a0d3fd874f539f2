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
  // The rows as compact JSON text: an array of objects keyed by column name.
  std::string rows_text = "[]";
  std::size_t row_count = 0;
  // MySQL: for a statement without a result set.
  std::uint64_t affected_rows = 0;
  std::optional<std::uint64_t> last_insert_id;
  // PostgreSQL: the sum of the command completion counts.
  std::uint64_t completion_count = 0;

  json::Json columns_json() const;
  // The rows for a reply, written as they stand.
  json::Json rows_value() const { return json::raw_json(rows_text); }
  // The rows read back as values, for callers that look into them.
  json::Json rows_json() const { return json::parse(rows_text); }
};

// Valid UTF-8 as it is, any other bytes as standard Base64.
json::Json bytes_to_json_text(std::string_view bytes);
// Text as a JSON string, each invalid UTF-8 sequence replaced by U+FFFD.
json::Json text_to_json(std::string_view text);
// Finite doubles as numbers, others as null.
json::Json double_to_json(double value);

// Writes result rows straight from a driver's cells as the JSON text of an array of row
// objects, as the value writer would write the same objects: large results spend their time
// here, and a value per cell and an object per row cost more than the text itself.
//
// Cells come in column order, from 0, each at most once per row; a row may stop short of the
// last column. A repeated column name keeps the place of its first column and the value of
// its last: such rows are gathered cell by cell and written at the row's end.
class RowsWriter {
 public:
  explicit RowsWriter(const std::vector<std::string>& columns);

  void begin_row();
  void end_row();

  void null(std::size_t column) { key(column) += "null"; }
  // The bytes_to_json_text rule: valid UTF-8 as it is, other bytes as Base64.
  void bytes(std::size_t column, std::string_view value);
  // The text_to_json rule: invalid UTF-8 sequences replaced.
  void text(std::size_t column, std::string_view value);
  void integer(std::size_t column, std::int64_t value);
  // The double_to_json rule: non-finite values as null.
  void real(std::size_t column, double value);
  void value(std::size_t column, const json::Json& value);

  std::size_t row_count() const { return rows_; }
  // Closes the array; the writer is spent.
  std::string finish();

 private:
  // Where the cell's text goes, its key written first on the direct road.
  std::string& key(std::size_t column);
  // A large text's next room, asked for in huge pages.
  void grow();

  std::vector<std::string> keys_;  // `"name":` per column, with a leading comma after the first
  bool distinct_;
  std::string out_;
  std::size_t rows_ = 0;
  // Repeated names: each place in the written object, its key and the columns of that name.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> places_;
  std::vector<std::string> cells_;
  std::vector<bool> given_;
};

}  // namespace halcyra::db_client
