// Table files: the one entry that opens a table file by its extension (CSV, workbook, or JSON
// text otherwise) and the workbook reader behind it. Workbooks are recognised from their
// content: .xls (BIFF5/BIFF8) by a reader of our own, .xlsx/.xlsm and .ods as zip archives
// read with the archive layer and streaming XML, .xlsb as zipped binary records (a sheet is
// never held whole; only the page's cells are kept).
// Delimited text saved under a workbook's name is read as CSV.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/tables/csv.hpp"
#include "features/tables/table_data.hpp"

namespace halcyra::tables {

// One page of the file at path (already trimmed by the caller). "csv" files through
// csv_file_to_table_data, "xls", "xlsx", "xlsm", "xlsb" and "ods" through
// table_data_from_spreadsheet, anything else as JSON text ("读取 JSON 失败: …" when it cannot
// be read as UTF-8 text).
TableData table_data_from_file(std::string_view path, const Pager& pager);

// The first sheet of a workbook file (the path cleaned of "file://", "%20" and "~/" first).
TableData table_data_from_spreadsheet(std::string_view path, const Pager& pager);

// The extension of a path's file name, lower-cased (Unicode); empty when there is none.
std::string file_extension_lower(std::string_view path);

// A number cell's text: the shortest plain decimal that reads back to the value (3.0 → "3").
std::string spreadsheet_number_text(double value);

// The serial number (1900 date system, days and their fraction) of a date, date-time or
// duration an OpenDocument cell holds as ISO 8601 text: "2021-01-01", "2021-01-01T10:30:00",
// "PT255H10M10S", "P1DT2H", "-PT1H30M"; none for any other text (a duration in years or
// months has no fixed length).
std::optional<double> iso_serial_number(std::string_view text);

// What a cell held in the workbook: its text is the number's shortest text for kNumber,
// "true"/"false" for kBool, the display text of dates and durations for kShown, and "ERROR:"
// with the error's name for kError ("ERROR:Div0"; error_code_of_cell gives back its code).
enum class CellKind { kText, kNumber, kBool, kShown, kError };

// The code an error cell's text stands for ("ERROR:Div0" gives "#DIV/0!"); none for a text
// that names no error a workbook can hold.
std::optional<std::string> error_code_of_cell(std::string_view text);

// Receives a sheet's cells that hold a value while a reader streams the sheet, row by row.
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) = 0;
  // A sink that keeps every cell (a whole sheet as one value) says so: the .xlsx reader then
  // reads the shared strings only as far as the sheet needs them and lets each go after its
  // first use, loading the whole table only once an item is used again.
  virtual bool keeps_every_cell() const { return false; }
  // A sink that keeps text cells of white space alone says so (a rewrite of the workbook,
  // which keeps every cell as the file holds it); for the others such a cell holds no value.
  virtual bool keeps_blank_text() const { return false; }
};

// The used area of a sheet gathered cell by cell while a reader streams the sheet; only the
// header row and the page's rows are kept.
class AreaCollector : public CellSink {
 public:
  explicit AreaCollector(const Pager& pager) : pager_(pager) {}
  // A cell that holds a value, at row and column counted from 0; rows in ascending order.
  void cell(std::uint64_t row, std::uint64_t column, Cell text);
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind) override {
    cell(row, column, std::move(text));
  }
  TableData finish();

 private:
  Pager pager_;
  bool any_ = false;
  std::uint64_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::vector<std::pair<std::uint64_t, Cell>> header_;
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, Cell>>> page_;
};

// Writes the table as an xlsx workbook with one sheet "Sheet1", every cell as text, to path;
// nothing is written when a header or cell is refused ("写入表头失败: …",
// "写入单元格失败: …"); "保存 xlsx 失败: …" when the file cannot be written.
void save_table_xlsx(const TableData& table, const std::string& path);

// A workbook's values, sheet by sheet: typed cells at their own addresses.
struct BookCell {
  enum class Kind { kText, kNumber, kBool, kError };
  Kind kind = Kind::kText;
  std::string text;  // a text, or an error's code ("#REF!")
  double number = 0;
  bool flag = false;
};

struct CellBlock {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

struct BookSheet {
  std::string name;
  std::map<std::uint64_t, std::map<std::uint64_t, BookCell>> rows;  // row -> column -> cell
};

}  // namespace halcyra::tables
