// The spreadsheet and CSV file family: tables moved between run values and CSV files or text.
#pragma once

#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// Empty text a comma, one byte itself, the two characters "\t" a tab; anything else
// "分隔符「text」必须是单个字符".
char rpa_csv_separator(std::string_view text);
// The rows of a `data` value: a list of records (the first one's keys as header row) or a list
// of rows ("数据必须是二维列表或对象列表", "对象列表中混入了非对象元素").
json::Json rpa_rows_from_value(const json::Json& value);

// The nodes of the family this build carries; none for a kind it does not.
std::optional<RpaNodeOutput> rpa_excel_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
