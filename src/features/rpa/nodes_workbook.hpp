// The workbook kinds of the spreadsheet families: readExcel and writeExcel, the cell and
// address kinds and the range and layout kinds. A workbook that a node changes is edited where
// asked through tables::edit_xlsx_package (the one sheet's XML changed, every other part kept)
// and replaces the file in one step; an .xls, .ods or .xlsb is rewritten as xlsx with its
// values, and the node's message says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"
#include "json/json.hpp"

namespace halcyra::rpa {

struct CellPosition {
  std::uint32_t row = 0;     // from 0
  std::uint32_t column = 0;  // from 0
};

struct SheetRange {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

// "A1" forms: trimmed, ASCII upper-cased; "单元格需要写成 A1 这种形式", "单元格行号不合法",
// "单元格行号超出范围", "单元格列号超出范围".
CellPosition parse_cell_address(std::string_view text);
// A table block: "$" removed, the end never before the start ("区域起点不能晚于终点").
SheetRange parse_cell_range(std::string_view text);
// "A1:C10" with "$" removed and the corners in either order; "区域不能为空" when blank.
SheetRange parse_sheet_range(std::string_view text);
// Column letters to the column from 0; "列字母不合法", "列字母超出范围".
std::uint32_t column_letters_to_index(std::string_view text);
// The letters of a column from 0 (0 → "A").
std::string column_index_to_letters(std::uint32_t column);

// readExcel and writeExcel (the spreadsheet and CSV family).
RpaNodeOutput rpa_read_excel_node(RpaExecutionContext& context, const RpaNode& node);
RpaNodeOutput rpa_write_excel_node(RpaExecutionContext& context, const RpaNode& node);

// The cell and address kinds and the range and layout kinds; none for another kind.
std::optional<RpaNodeOutput> rpa_sheet_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
