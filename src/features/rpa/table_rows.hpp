// Rows (lists of cells) and records (objects keyed by column name) of table data, the two
// shapes the CSV, spreadsheet and table nodes move between. Pure; none fails.
#pragma once

#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::rpa {

// The display texts of a row's cells.
std::vector<std::string> rpa_values_to_texts(const json::Json& row);
// One record: each header (or "column<i+1>" for an empty one) takes the row's cell at its
// position, null past the row's end; a repeated name keeps its first place and the later
// value; cells beyond the headers are dropped.
json::Json record_from_row(const json::Json& row, const std::vector<std::string>& headers);
json::Json records_from_rows(const json::Json& rows, const std::vector<std::string>& headers);
// The same records from rows that are used up: each cell moves into its record and each row is
// freed once read, so a large table is never held twice; the names are worked out once.
json::Json records_from_rows(json::Json&& rows, const std::vector<std::string>& headers);
json::Json header_texts_to_values(const std::vector<std::string>& headers);
// A list item becomes the row of its elements, any other item a row of that one cell.
json::Json rows_from_list_items(const json::Json& items);

}  // namespace halcyra::rpa
