#include "features/rpa/nodes_workbook.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_excel.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/table_rows.hpp"
#include "features/rpa/values.hpp"
#include "features/tables/formula_refs.hpp"
#include "features/tables/spreadsheet.hpp"
#include "features/tables/workbook_readers.hpp"
#include "features/tables/xlsx_edit.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

using json::Json;
using tables::BookCell;
using tables::BookSheet;
using tables::CellKind;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxColumns = 16384;
// A read range or a sheet's used block answers at most this many cells.
constexpr std::uint64_t kMaxCellsAnswered = 2'000'000;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---- reading ---------------------------------------------------------------------------

// An open workbook, read from its file as its parts are needed.
struct OpenBook {
  std::unique_ptr<tables::Workbook> book;
};

OpenBook open_book(const std::string& path) {
  OpenBook open;
  try {
    try {
      open.book = tables::open_workbook_from_file(path);
    } catch (const util::FileError&) {
      throw;
    } catch (const util::Error& first) {
      open.book = tables::open_workbook_by_extension_or(path, first);
    }
  } catch (const std::exception& e) {
    throw util::Error(std::string("打开 Excel 失败：") + app::failure_text(e));
  }
  return open;
}

// The position of the sheet of this name, or the first sheet for an empty name; none when a
// name is not found. "Excel 没有工作表" when there are no sheets at all.
std::optional<std::size_t> choose_sheet(const std::vector<std::string>& names,
                                        const std::string& sheet) {
  if (names.empty()) throw util::Error("Excel 没有工作表");
  if (sheet.empty()) return 0;
  auto it = std::find(names.begin(), names.end(), sheet);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// A cell as a run value: integral numbers below 9e15 as integers, other finite numbers with a
// fraction, non-finite numbers null.
Json cell_to_json(tables::Cell text, CellKind kind) {
  if (!text) return nullptr;
  switch (kind) {
    case CellKind::kNumber: {
      auto parsed = util::parse_double(*text);
      if (!parsed) return *text;
      double value = *parsed;
      if (!std::isfinite(value)) return nullptr;
      if (value == std::floor(value) && std::fabs(value) < 9e15)
        return static_cast<std::int64_t>(value);
      return value;
    }
    case CellKind::kBool:
      return *text == "true";
    default:
      return std::move(*text);
  }
}

Json book_cell_to_json(const BookCell& cell) {
  switch (cell.kind) {
    case BookCell::Kind::kNumber:
      return cell_to_json(tables::spreadsheet_number_text(cell.number), CellKind::kNumber);
    case BookCell::Kind::kBool:
      return cell.flag;
    case BookCell::Kind::kText:
    case BookCell::Kind::kError:  // only a rewrite reads a cell so
      return cell.text;
  }
  return nullptr;
}

// A run value as a cell to write; none for null.
std::optional<BookCell> json_to_book_cell(const Json& value) {
  BookCell cell;
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    cell.kind = BookCell::Kind::kBool;
    cell.flag = value.get<bool>();
  } else if (value.is_number()) {
    cell.kind = BookCell::Kind::kNumber;
    cell.number = value.get<double>();
  } else if (value.is_string()) {
    cell.text = value.get_ref<const std::string&>();
  } else {
    cell.text = json_value_to_text(value);
  }
  return cell;
}

// A run value as an edit writes it: null takes the cell's value away.
tables::CellWrite cell_write(const Json& value) {
  tables::CellWrite write;
  if (auto cell = json_to_book_cell(value)) {
    switch (cell->kind) {
      case BookCell::Kind::kNumber:
        write.kind = tables::CellWrite::Kind::kNumber;
        write.number = cell->number;
        break;
      case BookCell::Kind::kBool:
        write.kind = tables::CellWrite::Kind::kBool;
        write.flag = cell->flag;
        break;
      case BookCell::Kind::kText:
        write.kind = tables::CellWrite::Kind::kText;
        write.text = std::move(cell->text);
        break;
      case BookCell::Kind::kError:  // no run value is one
        write.kind = tables::CellWrite::Kind::kError;
        write.text = std::move(cell->text);
        break;
    }
  }
  return write;
}

// The used block of a sheet as rows of equal width, gathered while the reader streams it: each
// cell goes straight into its row (rows arrive in order), and the columns left of the block
// are cut off at the end, so no cell is held twice.
class UsedBlock : public tables::CellSink {
 public:
  bool keeps_every_cell() const override { return true; }
  void cell(std::uint64_t row, std::uint64_t column, tables::Cell text, CellKind kind) override {
    if (!text) return;
    if (!any_) {
      any_ = true;
      first_row_ = row;
      min_col_ = max_col_ = base_col_ = column;
    }
    if (row < first_row_ + rows_.size() - (rows_.empty() ? 0 : 1))
      throw util::Error("rows are not in ascending order (row " + std::to_string(row + 1) + ")");
    const std::uint64_t at = row - first_row_;
    if (at >= kMaxCellsAnswered || column >= kMaxColumns) throw too_large();
    min_col_ = std::min(min_col_, column);
    max_col_ = std::max(max_col_, column);
    if ((at + 1) * (max_col_ - min_col_ + 1) > kMaxCellsAnswered) throw too_large();
    if (rows_.size() <= at) {
      rows_.resize(at + 1);  // rows without cells stay empty
      // The row of this cell gets room for the block's width so far: most sheets are
      // rectangular, and a row grown cell by cell would keep up to twice its cells' room.
      rows_[at].reserve(max_col_ - std::min(base_col_, column) + 1);
    }
    // Rows hold their cells from the block's leftmost column seen so far; a cell further left
    // moves what is there.
    if (column < base_col_) {
      for (std::vector<Json>& cells : rows_)
        if (!cells.empty()) cells.insert(cells.begin(), base_col_ - column, Json(nullptr));
      base_col_ = column;
    }
    std::vector<Json>& cells = rows_[at];
    const std::size_t index = column - base_col_;
    if (cells.size() <= index) cells.resize(index + 1);
    cells[index] = cell_to_json(std::move(text), kind);
  }

  Json rows() {
    Json out = Json::array();
    const std::size_t width = any_ ? max_col_ - min_col_ + 1 : 0;
    for (std::vector<Json>& cells : rows_) {
      Json::array_t row;
      row.reserve(width);
      for (std::size_t c = 0; c < width; ++c)
        row.push_back(c < cells.size() ? std::move(cells[c]) : Json(nullptr));
      std::vector<Json>().swap(cells);
      out.push_back(Json(std::move(row)));
    }
    rows_.clear();
    return out;
  }

 private:
  static util::Error too_large() {
    return util::Error("工作表的已用区域超过 " + std::to_string(kMaxCellsAnswered) + " 个单元格");
  }
  bool any_ = false;
  std::uint64_t first_row_ = 0, min_col_ = 0, max_col_ = 0, base_col_ = 0;
  std::vector<std::vector<Json>> rows_;
};

// Every sheet's cells at their own addresses, into the workbook model. A rewrite keeps every
// cell as the file holds it: error cells as errors, texts of white space alone as those texts,
// and dates and durations held as ISO 8601 text as the numbers they stand for.
class SheetSink : public tables::CellSink {
 public:
  SheetSink(BookSheet& sheet, bool rewrite) : sheet_(sheet), rewrite_(rewrite) {}
  bool keeps_blank_text() const override { return rewrite_; }
  void cell(std::uint64_t row, std::uint64_t column, tables::Cell text, CellKind kind) override {
    if (!text || row >= kMaxRows || column >= kMaxColumns) return;
    BookCell cell;
    if (auto code = rewrite_ && kind == CellKind::kError ? tables::error_code_of_cell(*text)
                                                         : std::nullopt) {
      cell.kind = BookCell::Kind::kError;
      cell.text = std::move(*code);
    } else if (kind == CellKind::kNumber) {
      if (auto number = util::parse_double(*text)) {
        cell.number = *number;
        cell.kind = BookCell::Kind::kNumber;
      } else {
        cell.text = std::move(*text);
      }
    } else if (kind == CellKind::kBool) {
      cell.kind = BookCell::Kind::kBool;
      cell.flag = *text == "true";
    } else if (auto serial = rewrite_ && kind == CellKind::kShown
                                 ? tables::iso_serial_number(*text)
                                 : std::nullopt) {
      cell.number = *serial;
      cell.kind = BookCell::Kind::kNumber;
    } else {
      cell.text = std::move(*text);
    }
    sheet_.rows[row][column] = std::move(cell);
  }

 private:
  BookSheet& sheet_;
  bool rewrite_;
};

// Every sheet's values of the workbook at path, at their own cell addresses (for a rewrite as
// xlsx with its dates and durations as numbers).
std::vector<BookSheet> read_workbook_sheets(const std::string& path, bool rewrite = false) {
  OpenBook open = open_book(path);
  std::vector<std::string> names = open.book->sheet_names();
  if (names.empty()) throw util::Error("Excel 没有工作表");
  std::vector<BookSheet> sheets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    BookSheet sheet;
    sheet.name = names[i];
    try {
      SheetSink sink(sheet, rewrite);
      open.book->read_sheet(i, sink);
    } catch (const util::Error& e) {
      throw util::Error("读取工作表 " + names[i] + " 失败：" + e.what());
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// The edit made to the workbook at path, replacing the file in one step: an .xlsx or .xlsm
// where it is asked (every other part as it was); a missing file (when create allows) as a
// new workbook with the edit's sheet; another kind (.xls, .ods, .xlsb), which cannot be edited
// so, rewritten as xlsx holding its sheets' values. Answers what the node's message adds: why
// a workbook kept only its values, or nothing.
std::string edit_workbook(const std::string& path, const tables::SheetEdit& edit,
                          const tables::EditTexts& texts, bool create = true) {
  std::error_code ec;
  std::string made, note;
  std::optional<platform::ZipReader> zip;
  if (!fs::exists(path, ec)) {
    if (!create) throw util::Error("Excel 文件不存在");
    BookSheet fresh;
    fresh.name = edit.sheet.empty() ? "Sheet1" : edit.sheet;
    made = tables::new_xlsx_package({std::move(fresh)}, texts);
    zip.emplace(platform::ZipReader::from_memory(made));
  } else if (tables::is_xlsx_package(path)) {
    zip.emplace(platform::ZipReader::from_file(path));
  } else {
    made = tables::new_xlsx_package(read_workbook_sheets(path, true), texts);
    zip.emplace(platform::ZipReader::from_memory(made));
    std::string kind = tables::file_extension_lower(path);
    note = "（" + (kind.empty() ? std::string("原文件") : kind + " 文件") +
           "不能原样修改，已存为 xlsx，只保留了各工作表的值）";
  }
  std::string bytes = tables::edit_xlsx_package(*zip, edit, texts);
  zip.reset();
  try {
    util::replace_file_atomically(path, bytes);
  } catch (const util::Error& e) {
    throw util::Error(texts.save + e.what());
  }
  return note;
}

const BookCell* cell_at(const BookSheet& sheet, std::uint64_t row, std::uint64_t column) {
  auto r = sheet.rows.find(row);
  if (r == sheet.rows.end()) return nullptr;
  auto c = r->second.find(column);
  return c == r->second.end() ? nullptr : &c->second;
}

// The sheet a reading kind looks at: named or first; "工作表 … 不存在".
const BookSheet& reading_sheet(const std::vector<BookSheet>& sheets, const std::string& name) {
  auto at = choose_sheet([&] {
    std::vector<std::string> names;
    for (const BookSheet& s : sheets) names.push_back(s.name);
    return names;
  }(), name);
  if (!at) throw util::Error("工作表 " + name + " 不存在");
  return sheets[*at];
}

std::string path_param(RpaExecutionContext& context, const RpaNode& node) {
  return rpa_expand_home_path(rpa_path_param(context, node, "path"));
}

std::string sheet_param(RpaExecutionContext& context, const RpaNode& node) {
  return std::string(util::trim_unicode(rpa_text_param(context, node, "sheet")));
}

// ---- formula and colour checks --------------------------------------------------------

std::string check_formula(std::string_view text) {
  std::string formula(util::trim_unicode(text));
  if (formula.empty()) throw util::Error("公式不能为空");
  std::size_t characters = 0;
  for (std::size_t at = 0; at < formula.size(); ++characters) util::decode_utf8(formula, at);
  if (characters > 1000) throw util::Error("公式超过 1000 字符");
  std::string lower = util::to_ascii_lower(formula);
  for (const char* word : {"cmd", "dde", "http"})
    if (lower.find(word) != std::string::npos) throw util::Error("公式不能引用命令或外部地址");
  if (formula.front() != '=') formula.insert(formula.begin(), '=');
  return formula;
}

std::optional<std::uint32_t> parse_fill_color(std::string_view text) {
  std::string_view hex = util::trim_unicode(text);
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  auto rgb = hex.size() == 6 ? util::parse_hex_uint64(hex, 0xFFFFFF) : std::nullopt;
  if (!rgb) throw util::Error("填充色必须是 6 位 HEX");
  return static_cast<std::uint32_t>(*rgb);
}

// ---- the kinds -------------------------------------------------------------------------

RpaNodeOutput list_sheets(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  sheet_param(context, node);
  Json names = rpa_run_blocking(context, [path] {
    std::vector<std::string> names = open_book(path).book->sheet_names();
    if (names.empty()) throw util::Error("Excel 没有工作表");
    return Json(std::move(names));
  });
  return rpa_write_output(context, node, std::move(names));
}

RpaNodeOutput read_cell(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  CellPosition at = parse_cell_address(rpa_required_text_param(context, node, "cell", "单元格"));
  Json value = rpa_run_blocking(context, [path, sheet, at] {
    std::vector<BookSheet> sheets = read_workbook_sheets(path);
    const BookCell* cell = cell_at(reading_sheet(sheets, sheet), at.row, at.column);
    return cell ? book_cell_to_json(*cell) : Json(nullptr);
  });
  return rpa_write_output(context, node, std::move(value));
}

// One row of excelAppendRow's data.
Json appended_row(const Json& value) {
  if (value.is_array()) return value;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      Json parsed = json::parse(std::string(util::trim_unicode(text)));
      if (parsed.is_array()) return parsed;
    } catch (const std::exception&) {
    }
    return Json::array({value});
  }
  return Json::array({value});
}

RpaNodeOutput write_cell(RpaExecutionContext& context, const RpaNode& node, bool append) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  std::string cell_text;
  Json value;
  if (append) {
    value = appended_row(rpa_raw_param(context, node, "data"));
  } else {
    cell_text = rpa_required_text_param(context, node, "cell", "单元格");
    value = rpa_raw_param(context, node, "value");
  }
  rpa_ensure_parent_dir(path);
  std::string note = rpa_run_blocking(context, [path, sheet, cell_text, value, append] {
    tables::SheetEdit edit;
    edit.sheet = sheet;
    if (append) {
      edit.append = true;
      for (const Json& item : value) edit.appended.push_back(cell_write(item));
    } else {
      CellPosition at = parse_cell_address(cell_text);
      edit.cells[at.row][at.column] = cell_write(value);
    }
    return edit_workbook(path, edit, {});
  });
  return rpa_node_output_from_message("已写入 " + path + note);
}

RpaNodeOutput used_rows(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  std::int64_t last = rpa_run_blocking(context, [path, sheet] {
    std::vector<BookSheet> sheets = read_workbook_sheets(path);
    const BookSheet& target = reading_sheet(sheets, sheet);
    for (auto r = target.rows.rbegin(); r != target.rows.rend(); ++r)
      for (const auto& [c, cell] : r->second)
        if (cell.kind != BookCell::Kind::kText || !cell.text.empty())
          return static_cast<std::int64_t>(r->first + 1);
    return std::int64_t{0};
  });
  return rpa_write_output(context, node, last);
}

RpaNodeOutput write_formula(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  CellPosition at = parse_cell_address(rpa_required_text_param(context, node, "cell", "单元格"));
  std::string formula = check_formula(rpa_required_text_param(context, node, "formula", "公式"));
  std::optional<std::uint32_t> fill = parse_fill_color(rpa_text_param(context, node, "hex"));
  rpa_ensure_parent_dir(path);
  std::string note = rpa_run_blocking(context, [path, sheet, at, formula, fill] {
    tables::SheetEdit edit;
    edit.sheet = sheet;
    tables::CellWrite& cell = edit.cells[at.row][at.column];
    cell.kind = tables::CellWrite::Kind::kFormula;
    cell.text = formula.substr(1);  // stored without its "="
    cell.fill = fill;
    tables::EditTexts texts;
    texts.cell = "写入公式失败：";
    return edit_workbook(path, edit, texts);
  });
  return rpa_node_output_from_message("已写入公式 " + path + note);
}

RpaNodeOutput read_range(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  SheetRange range = parse_sheet_range(rpa_required_text_param(context, node, "range", "区域"));
  std::uint64_t cells = std::uint64_t{range.last_row - range.first_row + 1} *
                        (range.last_column - range.first_column + 1);
  if (cells > kMaxCellsAnswered)
    throw util::Error("区域超过 " + std::to_string(kMaxCellsAnswered) + " 个单元格");
  Json rows = rpa_run_blocking(context, [path, sheet, range] {
    std::vector<BookSheet> sheets = read_workbook_sheets(path);
    const BookSheet& target = reading_sheet(sheets, sheet);
    Json out = Json::array();
    for (std::uint64_t r = range.first_row; r <= range.last_row; ++r) {
      Json row = Json::array();
      for (std::uint64_t c = range.first_column; c <= range.last_column; ++c) {
        const BookCell* cell = cell_at(target, r, c);
        row.push_back(cell ? book_cell_to_json(*cell) : Json(nullptr));
      }
      out.push_back(std::move(row));
    }
    return out;
  });
  return rpa_write_output(context, node, std::move(rows));
}

RpaNodeOutput write_range(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  SheetRange range = parse_sheet_range(rpa_required_text_param(context, node, "range", "区域"));
  Json data = rpa_raw_param(context, node, "data");
  rpa_ensure_parent_dir(path);
  std::string note = rpa_run_blocking(context, [path, sheet, range, data] {
    Json list = data;
    if (data.is_string()) {
      try {
        list = json::parse(data.get_ref<const std::string&>());
      } catch (const std::exception& e) {
        throw util::Error(std::string("data 必须是二维数组 JSON：") + app::failure_text(e));
      }
      if (!list.is_array()) throw util::Error("data 必须是二维数组 JSON：不是列表");
    } else if (!data.is_array()) {
      throw util::Error("data 必须是二维数组");
    }
    tables::SheetEdit edit;
    edit.sheet = sheet;
    for (std::size_t k = 0; k < list.size(); ++k) {
      std::uint64_t r = range.first_row + k;
      if (r > range.last_row) break;
      Json values = list[k].is_array() ? list[k] : Json::array({list[k]});
      for (std::size_t m = 0; m < values.size(); ++m) {
        std::uint64_t c = range.first_column + m;
        if (c > range.last_column) break;
        edit.cells[r][c] = cell_write(values[m]);
      }
    }
    tables::EditTexts texts;
    texts.cell = "写入失败：";
    return edit_workbook(path, edit, texts);
  });
  return rpa_node_output_from_message("已写入区域 " + path + note);
}

// The layout kinds: one change to an existing sheet of an existing workbook.
std::string change_layout(const std::string& path, const std::string& sheet,
                          tables::SheetEdit edit) {
  edit.sheet = sheet;
  edit.add_sheet = false;
  tables::EditTexts texts;
  texts.cell = "写入失败：";
  return edit_workbook(path, edit, texts, false);
}

RpaNodeOutput merge_cells(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  SheetRange range = parse_sheet_range(rpa_required_text_param(context, node, "range", "区域"));
  if (range.first_row == range.last_row && range.first_column == range.last_column)
    throw util::Error("合并区域至少需要两个单元格");
  rpa_ensure_parent_dir(path);
  std::string note = rpa_run_blocking(context, [path, sheet, range] {
    tables::SheetEdit edit;  // an earlier merge that the new block overlaps gives way to it
    edit.merge = tables::CellBlock{range.first_row, range.first_column, range.last_row,
                                   range.last_column};
    return change_layout(path, sheet, std::move(edit));
  });
  return rpa_node_output_from_message("已合并单元格 " + path + note);
}

RpaNodeOutput set_column_width(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  std::uint32_t column =
      column_letters_to_index(rpa_required_text_param(context, node, "letters", "列字母"));
  double width = rpa_number_param(context, node, "width", 12);
  if (!(width >= 1 && width <= 255)) throw util::Error("列宽必须在 1 到 255");
  rpa_ensure_parent_dir(path);
  std::string note = rpa_run_blocking(context, [path, sheet, column, width] {
    tables::SheetEdit edit;
    edit.column_widths[column] = width;
    return change_layout(path, sheet, std::move(edit));
  });
  return rpa_node_output_from_message("已设置列宽 " + path + note);
}

RpaNodeOutput set_row_height(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  std::int64_t row = rpa_round_to_int(rpa_number_param(context, node, "row", 1));
  if (row < 1 || row > kMaxRows) throw util::Error("行号不合法");
  double height = rpa_number_param(context, node, "height", 18);
  if (!(height >= 1 && height <= 409)) throw util::Error("行高必须在 1 到 409");
  rpa_ensure_parent_dir(path);
  auto at = static_cast<std::uint32_t>(row - 1);
  // Kept in whole pixels (4 to 3 points), as spreadsheet programs keep a row's height.
  height = std::round(height * 4 / 3) * 0.75;
  std::string note = rpa_run_blocking(context, [path, sheet, at, height] {
    tables::SheetEdit edit;
    edit.row_heights[at] = height;
    return change_layout(path, sheet, std::move(edit));
  });
  return rpa_node_output_from_message("已设置行高 " + path + note);
}

RpaNodeOutput read_formula(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  CellPosition at = parse_cell_address(rpa_required_text_param(context, node, "cell", "单元格"));
  Json value = rpa_run_blocking(context, [path, sheet, at] {
    OpenBook open = open_book(path);
    auto index = choose_sheet(open.book->sheet_names(), sheet);
    if (!index) throw util::Error("读取公式失败：工作表 " + sheet + " 不存在");
    Json found = nullptr;
    try {
      open.book->read_formulas(*index, [&](std::uint64_t r, std::uint64_t c, std::string text) {
        if (r == at.row && c == at.column && !text.empty())
          found = text.front() == '=' ? text : "=" + text;
      });
    } catch (const util::Error& e) {
      throw util::Error(std::string("读取公式失败：") + e.what());
    }
    return found;
  });
  return rpa_write_output(context, node, std::move(value));
}

// ---- address kinds --------------------------------------------------------------------

std::string address_text(std::uint32_t row, std::uint32_t column) {
  return column_index_to_letters(column) + std::to_string(row + 1);
}

RpaNodeOutput address_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "columnLetter") {
    double number = rpa_number_param(context, node, "columnIndex", 1);
    std::int64_t column = rpa_round_to_int(number);
    if (std::isnan(number) || column < 1 || column > kMaxColumns)
      throw util::Error("列号必须在 1 到 16384 之间");
    return rpa_write_output(context, node,
                            column_index_to_letters(static_cast<std::uint32_t>(column - 1)));
  }
  if (kind == "columnNumber") {
    std::uint32_t column =
        column_letters_to_index(rpa_required_text_param(context, node, "letters", "列字母"));
    return rpa_write_output(context, node, std::int64_t{column} + 1);
  }
  if (kind == "cellAddress") {
    CellPosition at = parse_cell_address(rpa_required_text_param(context, node, "cell", "单元格"));
    Json out = {{"address", address_text(at.row, at.column)},
                {"row", std::int64_t{at.row} + 1},
                {"column", std::int64_t{at.column} + 1},
                {"letters", column_index_to_letters(at.column)}};
    return rpa_write_output(context, node, std::move(out));
  }
  std::string text = rpa_text_param(context, node, "range");
  if (util::trim_unicode(text).empty()) text = rpa_text_param(context, node, "input");
  SheetRange range = parse_sheet_range(text);
  if (kind == "rangeAddress") {
    Json out = {{"address", address_text(range.first_row, range.first_column) + ":" +
                                address_text(range.last_row, range.last_column)},
                {"start", address_text(range.first_row, range.first_column)},
                {"end", address_text(range.last_row, range.last_column)},
                {"firstRow", std::int64_t{range.first_row} + 1},
                {"firstColumn", std::int64_t{range.first_column} + 1},
                {"lastRow", std::int64_t{range.last_row} + 1},
                {"lastColumn", std::int64_t{range.last_column} + 1},
                {"rows", std::int64_t{range.last_row} - range.first_row + 1},
                {"columns", std::int64_t{range.last_column} - range.first_column + 1}};
    return rpa_write_output(context, node, std::move(out));
  }
  // addressList: every address of the range, row by row, or column by column with mode "column".
  std::uint64_t count = std::uint64_t{range.last_row - range.first_row + 1} *
                        (range.last_column - range.first_column + 1);
  if (count > 10000) throw util::Error("展开结果超过 10000 个");
  bool by_column = util::trim_unicode(rpa_text_param(context, node, "mode")) == "column";
  Json out = Json::array();
  if (by_column) {
    for (std::uint32_t c = range.first_column; c <= range.last_column; ++c)
      for (std::uint32_t r = range.first_row; r <= range.last_row; ++r)
        out.push_back(address_text(r, c));
  } else {
    for (std::uint32_t r = range.first_row; r <= range.last_row; ++r)
      for (std::uint32_t c = range.first_column; c <= range.last_column; ++c)
        out.push_back(address_text(r, c));
  }
  return rpa_write_output(context, node, std::move(out));
}

}  // namespace

CellPosition parse_cell_address(std::string_view text) {
  std::string address = upper_ascii(util::trim_unicode(text));
  std::size_t digit = address.find_first_of("0123456789");
  if (digit == std::string::npos || digit == 0) throw util::Error("单元格需要写成 A1 这种形式");
  for (std::size_t i = 0; i < digit; ++i)
    if (address[i] < 'A' || address[i] > 'Z') throw util::Error("单元格需要写成 A1 这种形式");
  std::uint64_t row = 0;
  for (std::size_t i = digit; i < address.size(); ++i) {
    char c = address[i];
    if (c < '0' || c > '9') throw util::Error("单元格行号不合法");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (row > (std::numeric_limits<std::uint64_t>::max() - d) / 10) throw util::Error("单元格行号不合法");
    row = row * 10 + d;
  }
  if (row == 0 || row > kMaxRows) throw util::Error("单元格行号超出范围");
  std::uint64_t column = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    column = column * 26 + static_cast<std::uint64_t>(address[i] - 'A' + 1);
    if (column > kMaxColumns) throw util::Error("单元格列号超出范围");
  }
  return {static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(column - 1)};
}

SheetRange parse_cell_range(std::string_view text) {
  std::string cleaned(text);
  std::erase(cleaned, '$');
  auto colon = cleaned.find(':');
  CellPosition a =
      parse_cell_address(colon == std::string::npos ? cleaned : cleaned.substr(0, colon));
  CellPosition b = colon == std::string::npos ? a : parse_cell_address(cleaned.substr(colon + 1));
  if (b.row < a.row || b.column < a.column) throw util::Error("区域起点不能晚于终点");
  return {a.row, a.column, b.row, b.column};
}

SheetRange parse_sheet_range(std::string_view text) {
  std::string cleaned(util::trim_unicode(text));
  std::erase(cleaned, '$');
  if (util::trim_unicode(cleaned).empty()) throw util::Error("区域不能为空");
  auto colon = cleaned.find(':');
  std::string left = colon == std::string::npos ? cleaned : cleaned.substr(0, colon);
  std::string right = colon == std::string::npos ? cleaned : cleaned.substr(colon + 1);
  CellPosition a = parse_cell_address(left);
  CellPosition b = parse_cell_address(right);
  return {std::min(a.row, b.row), std::min(a.column, b.column), std::max(a.row, b.row),
          std::max(a.column, b.column)};
}

std::uint32_t column_letters_to_index(std::string_view text) {
  std::string letters = upper_ascii(util::trim_unicode(text));
  if (letters.empty()) throw util::Error("列字母不合法");
  std::uint64_t column = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') throw util::Error("列字母不合法");
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    if (column > kMaxColumns) {
      // Keep checking the letters: a bad character wins over the range.
      for (char rest : letters)
        if (rest < 'A' || rest > 'Z') throw util::Error("列字母不合法");
      throw util::Error("列字母超出范围");
    }
  }
  return static_cast<std::uint32_t>(column - 1);
}

std::string column_index_to_letters(std::uint32_t column) {
  return tables::column_letters(column);
}

RpaNodeOutput rpa_read_excel_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  bool has_header = rpa_bool_param(context, node, "hasHeader", true);
  Json value = rpa_run_blocking(context, [path, sheet, has_header] {
    OpenBook open = open_book(path);
    std::vector<std::string> names = open.book->sheet_names();
    auto index = choose_sheet(names, sheet);
    if (!index) throw util::Error("读取工作表 " + sheet + " 失败：工作表不存在");
    UsedBlock block;
    Json rows;
    try {
      open.book->read_sheet(*index, block);
      rows = block.rows();
    } catch (const util::Error& e) {
      throw util::Error("读取工作表 " + names[*index] + " 失败：" + e.what());
    }
    if (!has_header || rows.empty()) return rows;
    std::vector<std::string> headers = rpa_values_to_texts(rows[0]);
    rows.erase(rows.begin());
    return records_from_rows(std::move(rows), headers);
  });
  return rpa_write_output(context, node, std::move(value));
}

RpaNodeOutput rpa_write_excel_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = path_param(context, node);
  std::string sheet = sheet_param(context, node);
  Json rows = rpa_rows_from_value(rpa_raw_param(context, node, "data"));
  rpa_ensure_parent_dir(path);
  rpa_run_blocking(context, [path, sheet, rows = std::move(rows)] {
    std::vector<BookSheet> sheets(1);
    sheets[0].name = sheet;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r >= kMaxRows) throw util::Error("写入单元格失败：行数超出工作表的范围");
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (c >= kMaxColumns) throw util::Error("写入单元格失败：列数超出工作表的范围");
        if (auto cell = json_to_book_cell(rows[r][c])) sheets[0].rows[r][c] = std::move(*cell);
      }
    }
    std::string bytes = tables::new_xlsx_package(sheets);
    try {
      util::replace_file_atomically(path, bytes);
    } catch (const util::Error& e) {
      throw util::Error(std::string("保存 Excel 失败：") + e.what());
    }
    return 0;
  });
  return rpa_node_output_from_message("已写入 " + path);
}

std::optional<RpaNodeOutput> rpa_sheet_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "columnLetter" || kind == "columnNumber" || kind == "cellAddress" ||
      kind == "rangeAddress" || kind == "addressList")
    return address_nodes(context, node);
  if (kind == "excelListSheets") return list_sheets(context, node);
  if (kind == "excelReadCell") return read_cell(context, node);
  if (kind == "excelWriteCell") return write_cell(context, node, false);
  if (kind == "excelAppendRow") return write_cell(context, node, true);
  if (kind == "excelUsedRows") return used_rows(context, node);
  if (kind == "excelFormula") return write_formula(context, node);
  if (kind == "excelReadRange") return read_range(context, node);
  if (kind == "excelWriteRange") return write_range(context, node);
  if (kind == "excelMergeCells") return merge_cells(context, node);
  if (kind == "excelSetColumnWidth") return set_column_width(context, node);
  if (kind == "excelSetRowHeight") return set_row_height(context, node);
  if (kind == "excelReadFormula") return read_formula(context, node);
  return std::nullopt;
}

}  // namespace halcyra::rpa
