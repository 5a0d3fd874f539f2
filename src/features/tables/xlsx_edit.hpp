// Editing an Office Open XML workbook (.xlsx, .xlsm) where it is asked, as a spreadsheet
// program saves it: the changed sheet's XML is streamed with the change made (every other
// cell, formula, style, validation and setting of it kept as it stands), and every other part
// of the package is copied as it is: other sheets, shared strings, styles, defined names,
// sheet states, macros (xl/vbaProject.bin) and whatever else the package holds. Only a new
// sheet touches the workbook's sheet list, its relationships and the content types; only a
// fill touches the styles; a written formula, which has no stored value yet, asks in the
// workbook's calculation settings for every formula to be computed when the file is opened;
// a formula replaced by a value drops the calculation chain (a cache the spreadsheet program
// rebuilds), which would otherwise name a cell without a formula.
// Numbers are written as the shortest text that reads back as the same double.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/tables/spreadsheet.hpp"

namespace halcyra::platform {
class ZipReader;
}

namespace halcyra::tables {

// A cell as an edit writes it; kEmpty takes the value away (the cell's style stays).
struct CellWrite {
  enum class Kind { kEmpty, kText, kNumber, kBool, kFormula, kError };
  Kind kind = Kind::kEmpty;
  std::string text;  // a text, a formula as stored (without "="), or an error's code ("#REF!")
  double number = 0;
  bool flag = false;
  std::optional<std::uint32_t> fill;  // 0xRRGGBB solid background of a written formula
};

// One change to one sheet. Rows and columns count from 0.
struct SheetEdit {
  std::string sheet;       // the sheet's name (matched exactly); empty: the first sheet
  bool add_sheet = true;   // a name not found adds an empty sheet at the end; else refused
  std::map<std::uint64_t, std::map<std::uint64_t, CellWrite>> cells;  // row -> column -> cell
  // With append: these cells, from column A, go into the row after the sheet's last row that
  // holds a value (the first row when none does).
  bool append = false;
  std::vector<CellWrite> appended;
  std::optional<CellBlock> merge;                 // replaces the merges it overlaps
  std::map<std::uint32_t, double> column_widths;  // in characters
  std::map<std::uint32_t, double> row_heights;    // in points
};

// The message prefixes of an edit's refusals, each followed by its cause.
struct EditTexts {
  std::string bad_name = "工作表名不合法：";
  std::string cell = "写入单元格失败：";
  std::string open = "打开 Excel 失败：";
  std::string save = "保存 Excel 失败：";
};

// Whether the file is a zip package holding xl/workbook.xml (an .xlsx or .xlsm, whatever its
// name); false for anything else, a file that cannot be read included.
bool is_xlsx_package(const std::string& path);

// A new workbook package holding the sheets' values in order (texts as shared strings, errors
// as error cells), for a workbook made anew. A sheet without a name is named
// SheetN after its place. Names are checked as edit_xlsx_package checks a new sheet's.
std::string new_xlsx_package(const std::vector<BookSheet>& sheets, const EditTexts& texts = {});

// The package with the edit made, as new package bytes (the source is not changed). Refusals:
// "工作表 " + name + " 不存在" (a missing sheet that may not be added), texts.bad_name for a
// new sheet's name (empty, longer than 31 characters, holding one of []:*?/\, beginning or
// ending with ', or another sheet's name in any case), texts.cell for a cell past the sheet,
// texts.open for a package or part that cannot be read.
std::string edit_xlsx_package(platform::ZipReader& package, const SheetEdit& edit,
                              const EditTexts& texts = {});

}  // namespace halcyra::tables
