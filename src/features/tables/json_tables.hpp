// JSON tables: JSON text read as a table (a ready table object with "headers" and "rows", or
// a list of records whose nested keys become the columns), and table rows written back as
// JSON records.
#pragma once

#include <functional>
#include <string_view>

#include "features/tables/table_data.hpp"
#include "json/json.hpp"

namespace halcyra::tables {

// A cell's text of a JSON value: null gives none; true/false; numbers as the JSON writer
// writes them; strings as they are; arrays and objects as their compact JSON text.
Cell json_cell_text(const json::Json& value);

// The (key, value) pairs of one record: object members under "parent.name", arrays as their
// compact text, anything else as itself; a record that is no object gives the empty key.
// Pairs come in document order; a key met again is given again (the later one wins).
void flatten_json_record(const json::Json& record,
                         const std::function<void(const std::string&, const Cell&)>& pair);

// The table of JSON text; "JSON 解析失败: " + the reader's text when it is not JSON.
TableData table_data_from_json(std::string_view text, const Pager& pager);

// One object per row: each non-null cell under its header's dot-separated key path (empty
// pieces dropped), nested objects made on the way; a path through a value that is no object
// drops the cell; cells beyond the headers are ignored.
json::Json table_rows_to_json(const TableData& table);

}  // namespace halcyra::tables
