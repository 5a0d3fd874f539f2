// The table nodes: tables kept in run variables as lists of row objects, read, edited and
// exported. The shared table rules (value shapes, the column list, row positions, column
// letters, the size limits) are here too, for the other families that move tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

inline constexpr std::size_t kRpaTableMaxRows = 10000;
inline constexpr std::size_t kRpaTableMaxColumns = 200;

// A table in memory: each element an object (its keys in insertion order).
using RpaTable = std::vector<json::Json>;

// Null or blank text: no rows; text: its JSON, which must be a list; each element an object or
// the text of one. "表格必须是对象列表" / "行数据必须是 JSON 对象".
RpaTable table_from_value(json::Json value);
// table_from_value and at most 10000 rows ("表格超过 10000 行").
RpaTable table_from_json_rows(json::Json value);
json::Json table_row_from_value(json::Json value);
// The distinct keys of all rows in order of first appearance.
std::vector<std::string> table_column_names(const RpaTable& table);
// "表格超过 10000 行", then "表格超过 200 列".
void rpa_check_table_size(const RpaTable& table);
// Negative positions count from the end; "行下标 i 超出范围（共 n 行）".
std::size_t table_row_index(const RpaTable& table, std::int64_t index);
// Removes key by moving the row's last key (and cell) into its place; none when absent.
std::optional<json::Json> json_object_remove_key(json::Json& row, const std::string& key);
// 1 -> "A", 27 -> "AA", 0 -> "".
std::string excel_column_letters(std::uint32_t number);
// One to three letters A..Z (case ignored, trimmed) -> 1..16384.
std::uint32_t excel_column_number(std::string_view text);

// The block kinds (tableRange, tableWriteRange, tableClearRange, tableCopyRange,
// tableSortRange, tableShiftCell, tableDeleteRows) and tableDateFilter; none for another kind.
std::optional<RpaNodeOutput> rpa_table_range_nodes(RpaExecutionContext& context,
                                                   const RpaNode& node);

// The nodes of the table family that this build carries; none for a kind it does not.
std::optional<RpaNodeOutput> rpa_table_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
