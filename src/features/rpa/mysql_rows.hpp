// MySQL result rows as the JSON objects the database nodes store: one object per row, keyed
// by column name in column order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

struct st_mysql;

namespace halcyra::rpa {

// A date or date-time value as the client library delivers it.
struct MysqlDateTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
};

// A time of day or a duration; days are counted into the hours when written.
struct MysqlDuration {
  bool negative = false;
  unsigned days = 0, hours = 0, minutes = 0, seconds = 0;
  unsigned long microsecond = 0;
};

struct MysqlNull {};

// One cell: NULL, bytes (everything a text query delivers), or a typed value.
using MysqlValue = std::variant<MysqlNull, std::string, std::int64_t, std::uint64_t, float,
                                double, MysqlDateTime, MysqlDuration>;

// The rows of one result with its column names (as the server sent them, bytes).
struct MysqlResultRows {
  std::vector<std::string> columns;
  std::vector<std::vector<MysqlValue>> rows;
};

// A floating-point cell: a whole number below 9e15 in magnitude as an integer number, NaN and
// infinities as null, anything else as a floating-point number.
json::Json rpa_float_to_json(double value);
// A cell by the value rules above; invalid UTF-8 in bytes is replaced, never an error.
json::Json mysql_value_to_json(MysqlValue&& value);

// One row as an object: a cell missing from the row counts as NULL; a repeated column name keeps
// the place of its first column and the value of its last.
json::Json mysql_row_to_json_object(const std::vector<std::string>& columns,
                                    std::vector<MysqlValue>&& row);
// Every row, in order; the rows are consumed as they are converted.
std::vector<json::Json> mysql_rows_to_json(MysqlResultRows&& rows);

// Sends the SQL as one plain text query and collects the rows of its first result set (every
// non-NULL cell as bytes). Failures throw util::Error with the server's text.
MysqlResultRows mysql_text_query_rows(st_mysql* connection, const std::string& sql);

}  // namespace halcyra::rpa
