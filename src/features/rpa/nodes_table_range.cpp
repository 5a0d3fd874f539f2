// The block kinds of the table family (read, write, clear, copy, sort a block; shift a cell;
// delete rows) and the date filter. Blocks are A1 text: rows are the table's row objects,
// columns positions in its column list. A failed edit leaves the variable as it was.
#include <time.h>

#include <algorithm>
#include <limits>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_table.hpp"
#include "features/rpa/nodes_workbook.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/value_order.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

constexpr std::uint64_t kMaxBlockCells = 10000;

std::string too_many_rows() { return "表格超过 " + std::to_string(kRpaTableMaxRows) + " 行"; }

void check_cells(std::uint64_t height, std::uint64_t width) {
  if (width != 0 && height > kMaxBlockCells / width) throw util::Error("区域超过 10000 格");
  if (height * width > kMaxBlockCells) throw util::Error("区域超过 10000 格");
}

Json cell_of(const Json& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? Json(nullptr) : *it;
}

// The variable-editing cycle: the table of the variable (missing: empty), edited, stored back.
struct Edit {
  std::string name;
  RpaTable table;
  std::vector<std::string> columns;
};

Edit begin_edit(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit;
  edit.name = rpa_variable_name_param(context, node, "variableName");
  // A variable that does not exist reads as an empty table.
  auto it = context.variables.find(edit.name);
  edit.table = table_from_json_rows(it == context.variables.end() ? Json(nullptr) : it->second);
  edit.columns = table_column_names(edit.table);
  return edit;
}

RpaNodeOutput finish_edit(RpaExecutionContext& context, Edit& edit, std::string message) {
  Json rows = Json::array();
  for (Json& row : edit.table) rows.push_back(std::move(row));
  rpa_set_variable(context.variables, edit.name, std::move(rows));
  return rpa_node_output_from_message(std::move(message));
}

void require_columns(const Edit& edit) {
  if (edit.columns.empty()) throw util::Error("表格没有列");
}

// A single cell parameter: no ":" and no "$" removal.
CellPosition single_cell(const std::string& text, const char* colon_failure) {
  if (text.find(':') != std::string::npos) throw util::Error(colon_failure);
  return parse_cell_address(text);
}

Json range_rows(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::vector<std::string> columns = table_column_names(table);
  SheetRange r = parse_cell_range(rpa_required_text_param(context, node, "range", "区域"));
  check_cells(std::uint64_t{r.last_row} - r.first_row + 1,
              std::uint64_t{r.last_column} - r.first_column + 1);
  Json out = Json::array();
  if (columns.empty() || r.first_row >= table.size()) return out;
  if (r.last_column >= columns.size()) throw util::Error("列超出表格");
  std::size_t last = std::min<std::size_t>(r.last_row, table.size() - 1);
  for (std::size_t i = r.first_row; i <= last; ++i) {
    Json row = Json::array();
    for (std::size_t c = r.first_column; c <= r.last_column; ++c)
      row.push_back(cell_of(table[i], columns[c]));
    out.push_back(std::move(row));
  }
  return out;
}

RpaNodeOutput write_range(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  Json grid = rpa_raw_param(context, node, "grid");
  if (grid.is_string()) grid = text_to_json_value(grid.get_ref<const std::string&>());
  if (!grid.is_array()) throw util::Error("写入数据必须是二维数组");
  if (grid.empty()) throw util::Error("写入数据不能为空");
  bool any_list = std::any_of(grid.begin(), grid.end(), [](const Json& e) { return e.is_array(); });
  std::vector<Json> rows;
  if (any_list) {
    for (const Json& e : grid) {
      if (!e.is_array()) throw util::Error("写入数据必须是二维数组");
      rows.push_back(e);
    }
  } else {
    rows.push_back(grid);
  }
  std::size_t width = 0;
  for (const Json& row : rows) width = std::max(width, row.size());
  check_cells(rows.size(), width);
  std::string start_text = rpa_text_param(context, node, "range");
  std::string start = util::trim_unicode(start_text).empty() ? "A1" : start_text;
  CellPosition at = single_cell(start, "起点只能是一个单元格");
  require_columns(edit);
  if (edit.columns.size() < std::uint64_t{at.column} + width) throw util::Error("列超出表格");
  if (std::uint64_t{at.row} + rows.size() > kRpaTableMaxRows) throw util::Error(too_many_rows());
  while (edit.table.size() < at.row + rows.size()) edit.table.push_back(Json::object());
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::size_t j = 0; j < rows[k].size(); ++j)
      edit.table[at.row + k][edit.columns[at.column + j]] = rows[k][j];
  return finish_edit(context, edit, edit.name + " 已写入 " + start);
}

RpaNodeOutput clear_range(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  require_columns(edit);
  SheetRange r = parse_cell_range(rpa_required_text_param(context, node, "range", "区域"));
  check_cells(std::uint64_t{r.last_row} - r.first_row + 1,
              std::uint64_t{r.last_column} - r.first_column + 1);
  if (r.last_column >= edit.columns.size()) throw util::Error("列超出表格");
  std::size_t cleared = 0;
  if (r.first_row < edit.table.size()) {
    std::size_t last = std::min<std::size_t>(r.last_row, edit.table.size() - 1);
    for (std::size_t i = r.first_row; i <= last; ++i)
      for (std::size_t c = r.first_column; c <= r.last_column; ++c, ++cleared)
        edit.table[i][edit.columns[c]] = nullptr;
  }
  return finish_edit(context, edit, edit.name + " 已清空 " + std::to_string(cleared) + " 格");
}

RpaNodeOutput copy_range(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  require_columns(edit);
  SheetRange r = parse_cell_range(rpa_required_text_param(context, node, "range", "区域"));
  // A cell address (where the copy goes), not a file.
  std::string destination = rpa_required_text_param(context, node, "destination", "目标单元格");
  CellPosition to = single_cell(destination, "目标只能是一个单元格");
  const std::uint64_t h = std::uint64_t{r.last_row} - r.first_row + 1;
  const std::uint64_t w = std::uint64_t{r.last_column} - r.first_column + 1;
  check_cells(h, w);
  if (r.last_column >= edit.columns.size() || edit.columns.size() < to.column + w)
    throw util::Error("列超出表格");
  if (to.row + h > kRpaTableMaxRows) throw util::Error(too_many_rows());
  std::vector<std::vector<Json>> buffer(h, std::vector<Json>(w));
  for (std::uint64_t j = 0; j < h; ++j) {
    if (r.first_row + j >= edit.table.size()) break;
    for (std::uint64_t c = 0; c < w; ++c)
      buffer[j][c] = cell_of(edit.table[r.first_row + j], edit.columns[r.first_column + c]);
  }
  while (edit.table.size() < to.row + h) edit.table.push_back(Json::object());
  for (std::uint64_t j = 0; j < h; ++j)
    for (std::uint64_t c = 0; c < w; ++c)
      edit.table[to.row + j][edit.columns[to.column + c]] = buffer[j][c];
  return finish_edit(context, edit, edit.name + " 已复制到 " + destination);
}

RpaNodeOutput sort_range(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  require_columns(edit);
  SheetRange r = parse_cell_range(rpa_required_text_param(context, node, "range", "区域"));
  if (r.first_row >= edit.table.size()) throw util::Error("行超出表格");
  if (r.last_column >= edit.columns.size()) throw util::Error("列超出表格");
  std::size_t last = std::min<std::size_t>(r.last_row, edit.table.size() - 1);
  const std::size_t height = last - r.first_row + 1, width = r.last_column - r.first_column + 1;
  check_cells(height, width);
  std::int64_t k = rpa_int_param(context, node, "columnIndex", 1);
  if (k < 1 || static_cast<std::uint64_t>(k) > width) throw util::Error("列号超出区域");
  std::vector<std::vector<Json>> rows(height);
  for (std::size_t i = 0; i < height; ++i)
    for (std::size_t c = 0; c < width; ++c)
      rows[i].push_back(cell_of(edit.table[r.first_row + i], edit.columns[r.first_column + c]));
  const auto key = static_cast<std::size_t>(k - 1);
  rpa_stable_sort(rows, [key](const std::vector<Json>& a, const std::vector<Json>& b) {
    return rpa_order_values(&a[key], &b[key]) == RpaOrder::kLess;
  });
  if (rpa_bool_param(context, node, "descending", false)) std::reverse(rows.begin(), rows.end());
  for (std::size_t i = 0; i < height; ++i)
    for (std::size_t c = 0; c < width; ++c)
      edit.table[r.first_row + i][edit.columns[r.first_column + c]] = std::move(rows[i][c]);
  return finish_edit(context, edit, edit.name + " 的区域已排序");
}

RpaNodeOutput shift_cell(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  require_columns(edit);
  std::string text = rpa_required_text_param(context, node, "range", "单元格");
  CellPosition at = single_cell(text, "移位只能指定一个单元格");
  if (at.row >= edit.table.size()) throw util::Error("行超出表格");
  if (at.column >= edit.columns.size()) throw util::Error("列超出表格");
  if (rpa_text_param(context, node, "mode") == "shiftLeft") {
    Json& row = edit.table[at.row];
    for (std::size_t j = at.column; j + 1 < edit.columns.size(); ++j)
      row[edit.columns[j]] = cell_of(row, edit.columns[j + 1]);
    row[edit.columns.back()] = nullptr;
  } else {
    const std::string& name = edit.columns[at.column];
    for (std::size_t i = at.row; i + 1 < edit.table.size(); ++i)
      edit.table[i][name] = cell_of(edit.table[i + 1], name);
    edit.table.back()[name] = nullptr;
  }
  return finish_edit(context, edit, edit.name + " 的 " + text + " 已移位");
}

RpaNodeOutput delete_rows(RpaExecutionContext& context, const RpaNode& node) {
  Edit edit = begin_edit(context, node);
  if (edit.table.empty()) throw util::Error("表格是空的");
  std::int64_t s = rpa_int_param(context, node, "startRow", 1);
  std::int64_t q = rpa_int_param(context, node, "quantity", 1);
  if (s < 1 || static_cast<std::uint64_t>(s) > edit.table.size()) throw util::Error("起始行超出范围");
  if (q < 1 || q > 1000) throw util::Error("数量必须在 1 到 1000 之间");
  auto first = static_cast<std::size_t>(s - 1);
  std::size_t stop = std::min(edit.table.size(), first + static_cast<std::size_t>(q));
  edit.table.erase(edit.table.begin() + static_cast<std::ptrdiff_t>(first),
                   edit.table.begin() + static_cast<std::ptrdiff_t>(stop));
  return finish_edit(context, edit, edit.name + " 现有 " + std::to_string(edit.table.size()) + " 行");
}

// ---- date filter -----------------------------------------------------------------------

// The day of a text read whole with the format (its time fields, if any, dropped); none
// when the text does not match or names no real day.
std::optional<std::int64_t> date_of(std::string_view text, const std::string& format) {
  std::string trimmed(util::trim_unicode(text));
  if (trimmed.empty()) return std::nullopt;
  struct tm parts {};
  parts.tm_mday = 1;
  const char* end = ::strptime(trimmed.c_str(), format.c_str(), &parts);
  if (!end || *end != '\0') return std::nullopt;
  const std::int64_t year = std::int64_t{parts.tm_year} + 1900;
  const int month = parts.tm_mon + 1;
  if (month < 1 || month > 12 || parts.tm_mday < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (parts.tm_mday > days) return std::nullopt;
  return util::days_from_civil(year, static_cast<unsigned>(month),
                               static_cast<unsigned>(parts.tm_mday));
}

Json date_filter(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  std::string format = rpa_text_param(context, node, "format");
  if (util::trim_unicode(format).empty()) format = "%Y-%m-%d";
  std::string mode = rpa_text_param(context, node, "mode");
  std::string start_text = rpa_required_text_param(context, node, "startTime", "开始日期");
  auto start = date_of(start_text, format);
  if (!start) throw util::Error("日期「" + start_text + "」与格式不匹配");
  std::int64_t end = *start;
  if (mode == "dateBetween") {
    std::string end_text = rpa_required_text_param(context, node, "endTime", "结束日期");
    auto parsed = date_of(end_text, format);
    if (!parsed) throw util::Error("日期「" + end_text + "」与格式不匹配");
    end = *parsed;
    if (end < *start) throw util::Error("开始日期不能晚于结束日期");
  }
  Json kept = Json::array();
  for (Json& row : table) {
    auto it = row.find(column);
    auto day = date_of(it == row.end() ? std::string() : json_value_to_text(*it), format);
    if (!day) continue;
    bool pass = mode == "dateAfter"    ? *day > *start
                : mode == "dateBefore" ? *day < *start
                : mode == "dateBetween" ? *day >= *start && *day <= end
                                        : *day == *start;
    if (pass) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace

std::optional<RpaNodeOutput> rpa_table_range_nodes(RpaExecutionContext& context,
                                                   const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "tableRange") return rpa_write_output(context, node, range_rows(context, node));
  if (kind == "tableDateFilter") return rpa_write_output(context, node, date_filter(context, node));
  if (kind == "tableWriteRange") return write_range(context, node);
  if (kind == "tableClearRange") return clear_range(context, node);
  if (kind == "tableCopyRange") return copy_range(context, node);
  if (kind == "tableSortRange") return sort_range(context, node);
  if (kind == "tableShiftCell") return shift_cell(context, node);
  if (kind == "tableDeleteRows") return delete_rows(context, node);
  return std::nullopt;
}

}  // namespace halcyra::rpa
