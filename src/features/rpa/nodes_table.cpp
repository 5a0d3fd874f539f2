// The table family: every body reads its parameters through the node parameter layer, works on
// a copy of the table and stores it back only after every check has passed, so a failed edit
// leaves the variable as it was.
#include "features/rpa/nodes_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_excel.hpp"
#include "features/rpa/nodes_list.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/regex.hpp"
#include "features/rpa/value_order.hpp"
#include "features/rpa/values.hpp"
#include "features/tables/csv.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

const char* const kNotObjectList = "表格必须是对象列表";
const char* const kRowNotObject = "行数据必须是 JSON 对象";

std::string too_many_rows() { return "表格超过 " + std::to_string(kRpaTableMaxRows) + " 行"; }

Json rows_into_array(const RpaTable& table) {
  Json out = Json::array();
  for (const Json& row : table) out.push_back(row);
  return out;
}

Json rows_into_array(RpaTable&& table) {
  return Json(
      Json::array_t(std::make_move_iterator(table.begin()), std::make_move_iterator(table.end())));
}

RpaNodeOutput store(RpaExecutionContext& context, const std::string& name, const RpaTable& table,
                    std::string message) {
  rpa_set_variable(context.variables, name, rows_into_array(table));
  return rpa_node_output_from_message(std::move(message));
}

RpaTable edit_copy(const RpaExecutionContext& context, const std::string& name) {
  return table_from_value(rpa_get_variable(context, name));
}

bool cell_empty(const Json& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return true;
  return it->is_string() && util::trim_unicode(it->get_ref<const std::string&>()).empty();
}

Json cell_or_null(const Json& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? Json(nullptr) : *it;
}

std::size_t count_rows(const RpaTable& table) { return table.size(); }

std::string rows_message(const std::string& name, const RpaTable& table) {
  return name + " 现有 " + std::to_string(count_rows(table)) + " 行";
}

// The rows first .. stop-1 of a row range: `end` negative counts from past the last row.
std::pair<std::size_t, std::size_t> row_range(std::size_t n, std::int64_t start, std::int64_t end) {
  const auto count = static_cast<std::int64_t>(n);
  std::int64_t stop = end < 0 ? end + count + 1 : end;
  stop = std::clamp<std::int64_t>(stop, 0, count);
  std::int64_t first = start < 0 ? start + count : start;
  first = std::clamp<std::int64_t>(first, 0, count);
  first = std::min(first, stop);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(stop)};
}

RpaNodeOutput row_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  if (node.kind == "tableAddRow" && !context.variables.contains(name))
    rpa_set_variable(context.variables, name, Json::array());
  RpaTable table = edit_copy(context, name);
  if (node.kind == "tableAddRow") {
    table.push_back(table_row_from_value(rpa_raw_param(context, node, "row")));
  } else if (node.kind == "tableSetCell") {
    std::int64_t index = rpa_int_param(context, node, "index", 0);
    std::string column = rpa_required_text_param(context, node, "column", "列名");
    Json value = rpa_raw_param(context, node, "value");
    table[table_row_index(table, index)][column] = std::move(value);
  } else if (node.kind == "tableAddColumn") {
    std::string column = rpa_required_text_param(context, node, "column", "列名");
    Json fallback = rpa_raw_param(context, node, "defaultValue");
    if (table.empty()) table.push_back(Json{{column, fallback}});
    for (Json& row : table)
      if (!row.contains(column)) row[column] = fallback;
  } else {
    std::int64_t index = rpa_int_param(context, node, "index", 0);
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(table_row_index(table, index)));
  }
  rpa_check_table_size(table);
  return store(context, name, table, rows_message(name, table));
}

RpaNodeOutput get_cell(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_value(rpa_raw_param(context, node, "table"));
  std::int64_t index = rpa_int_param(context, node, "index", 0);
  const Json& row = table[table_row_index(table, index)];
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  return rpa_write_output(context, node, cell_or_null(row, column));
}

RpaNodeOutput clear_table(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  rpa_set_variable(context.variables, name, Json::array());
  return rpa_node_output_from_message(name + " 已清空");
}

// The CSV file of a table: the column list as header, absent and null cells empty.
void write_table_csv(const std::filesystem::path& path, const RpaTable& table,
                     const std::vector<std::string>& columns) {
  tables::TableData data;
  data.headers = columns;
  data.rows.reserve(table.size());
  for (const Json& row : table) {
    tables::Row cells;
    cells.reserve(columns.size());
    for (const std::string& column : columns) {
      auto it = row.find(column);
      if (it == row.end() || it->is_null()) cells.emplace_back(std::nullopt);
      else cells.emplace_back(json_value_to_text(*it));
    }
    data.rows.push_back(std::move(cells));
  }
  std::string text = tables::render_table_csv(data);
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw util::Error("创建 CSV 失败：" + error.message());
  // Written beside the file and renamed over it: a failed write keeps the earlier table.
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(path);
  } catch (const util::FileError&) {
    throw util::Error("创建 CSV 失败：无法打开 " + path.string());
  }
  try {
    file->commit(text);
  } catch (const util::FileError&) {
    throw util::Error("写入 CSV 失败：" + path.string());
  }
}

RpaNodeOutput export_table(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_value(rpa_raw_param(context, node, "data"));
  if (table.empty()) throw util::Error("表格是空的");
  rpa_check_table_size(table);
  std::vector<std::string> columns = table_column_names(table);
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "文件路径"));
  std::size_t rows = table.size();
  rpa_run_blocking(context, [path, table = std::move(table), columns = std::move(columns)] {
    write_table_csv(path, table, columns);
    return 0;
  });
  return rpa_node_output_from_message("已导出 " + std::to_string(rows) + " 行到 " + path);
}

Json size_of(const RpaTable& table) {
  return Json{{"rows", table.size()}, {"columns", table_column_names(table).size()}};
}

Json sort_rows(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  rpa_stable_sort(table, [&column](const Json& a, const Json& b) {
    auto ia = a.find(column);
    auto ib = b.find(column);
    return rpa_order_values(ia == a.end() ? nullptr : &*ia, ib == b.end() ? nullptr : &*ib) ==
           RpaOrder::kLess;
  });
  if (rpa_bool_param(context, node, "descending", false)) std::reverse(table.begin(), table.end());
  return rows_into_array(std::move(table));
}

Json slice_rows(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  auto [first, stop] = row_range(table.size(), rpa_int_param(context, node, "start", 0),
                                 rpa_int_param(context, node, "end", -1));
  Json out = Json::array();
  for (std::size_t i = first; i < stop; ++i) out.push_back(table[i]);
  return out;
}

Json column_values(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  Json out = Json::array();
  for (const Json& row : table) out.push_back(cell_or_null(row, column));
  return out;
}

RpaNodeOutput insert_rows(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::int64_t quantity = rpa_int_param(context, node, "quantity", 1);
  if (quantity < 1 || quantity > 1000) throw util::Error("插入行数必须在 1 到 1000 之间");
  RpaTable table = edit_copy(context, name);
  const auto n = static_cast<std::int64_t>(table.size());
  std::int64_t given = rpa_int_param(context, node, "index", n);
  std::int64_t index = given < 0 ? given + n : given;
  if (index < 0 || index > n)
    throw util::Error("下标 " + std::to_string(given) + " 超出表格范围");
  if (n + quantity > static_cast<std::int64_t>(kRpaTableMaxRows))
    throw util::Error(too_many_rows());
  table.insert(table.begin() + index, static_cast<std::size_t>(quantity), Json::object());
  return store(context, name, table, name + " 已插入 " + std::to_string(quantity) + " 行");
}

RpaNodeOutput set_column(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  Json list = rpa_value_as_list(rpa_raw_param(context, node, "list"));
  if (list.empty()) throw util::Error("值列表不能为空");
  RpaTable table = edit_copy(context, name);
  if (std::max(table.size(), list.size()) > kRpaTableMaxRows) throw util::Error(too_many_rows());
  while (table.size() < list.size()) table.push_back(Json::object());
  for (std::size_t i = 0; i < list.size(); ++i) table[i][column] = list[i];
  return store(context, name, table, name + " 的列 " + column + " 已写入");
}

RpaNodeOutput fill_column(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  Json value = rpa_raw_param(context, node, "value");
  RpaTable table = table_from_json_rows(rpa_get_variable(context, name));
  if (table.empty()) throw util::Error("表格为空");
  auto [first, stop] = row_range(table.size(), rpa_int_param(context, node, "start", 0),
                                 rpa_int_param(context, node, "end", -1));
  if (first == stop) throw util::Error("填充范围为空");
  bool present = std::any_of(table.begin(), table.end(),
                             [&column](const Json& row) { return row.contains(column); });
  if (!present && table_column_names(table).size() >= kRpaTableMaxColumns)
    throw util::Error("表格超过 " + std::to_string(kRpaTableMaxColumns) + " 列");
  for (std::size_t i = first; i < stop; ++i) table[i][column] = value;
  return store(context, name, table,
               name + " 的列 " + column + " 已填充 " + std::to_string(stop - first) + " 格");
}

RpaNodeOutput rename_column(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  // A column's name, not a file.
  std::string renamed = rpa_required_text_param(context, node, "newName", "新列名");
  if (column == renamed) return rpa_node_output_from_message(name + " 的列名未变化");
  RpaTable table = edit_copy(context, name);
  bool seen = false;
  for (Json& row : table) {
    if (row.contains(renamed) && row.contains(column))
      throw util::Error("列 " + renamed + " 已存在");
    if (auto cell = json_object_remove_key(row, column)) {
      row[renamed] = std::move(*cell);
      seen = true;
    }
  }
  if (!seen) throw util::Error("列 " + column + " 不存在");
  return store(context, name, table, name + " 的列 " + column + " 已改为 " + renamed);
}

RpaNodeOutput clear_or_delete_column(RpaExecutionContext& context, const RpaNode& node,
                                     bool remove) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  RpaTable table = edit_copy(context, name);
  bool seen = false;
  for (Json& row : table) {
    if (remove) {
      seen = json_object_remove_key(row, column).has_value() || seen;
    } else if (row.contains(column)) {
      row[column] = nullptr;
      seen = true;
    }
  }
  if (!seen) throw util::Error("列 " + column + " 不存在");
  return store(context, name, table,
               name + (remove ? " 已删除列 " : " 已清空列 ") + column);
}

RpaNodeOutput delete_columns(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  auto found = context.variables.find(name);
  RpaTable table = table_from_json_rows(found == context.variables.end() ? Json(nullptr)
                                                                         : found->second);
  std::vector<std::string> columns = table_column_names(table);
  if (columns.empty()) throw util::Error("表格没有列");
  std::uint32_t c = excel_column_number(rpa_required_text_param(context, node, "column", "列"));
  if (c == 0 || c > columns.size()) throw util::Error("列超出表格");
  std::int64_t quantity = rpa_int_param(context, node, "quantity", 1);
  if (quantity < 1 || quantity > 200) throw util::Error("数量必须在 1 到 200 之间");
  std::size_t last =
      std::min<std::size_t>(columns.size(), c + static_cast<std::size_t>(quantity) - 1);
  for (std::size_t i = c - 1; i < last; ++i)
    for (Json& row : table) json_object_remove_key(row, columns[i]);
  return store(context, name, table,
               name + " 已删除 " + std::to_string(last - (c - 1)) + " 列");
}

Json transpose(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  if (table.empty()) throw util::Error("表格是空的");
  std::vector<std::string> columns = table_column_names(table);
  if (columns.empty()) throw util::Error("表格没有列");
  if (columns.size() * (table.size() + 1) > 10000) throw util::Error("转置超过 10000 格");
  Json out = Json::array();
  for (const std::string& column : columns) {
    Json line = Json::array({column});
    for (const Json& row : table) line.push_back(cell_or_null(row, column));
    out.push_back(std::move(line));
  }
  return out;
}

Json empty_row(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  std::string mode = rpa_text_param(context, node, "mode");
  if (mode == "up") {
    for (std::size_t i = table.size(); i > 0; --i)
      if (!cell_empty(table[i - 1], column)) return Json(i);
    return Json(0);
  }
  for (std::size_t i = 0; i < table.size(); ++i)
    if (cell_empty(table[i], column)) return Json(i);
  return Json(table.size());
}

Json empty_column(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  if (table.empty()) throw util::Error("表格为空");
  std::vector<std::string> columns = table_column_names(table);
  std::size_t index = table_row_index(table, rpa_int_param(context, node, "index", 0));
  for (const std::string& column : columns)
    if (cell_empty(table[index], column)) return Json(column);
  return Json(nullptr);
}

Json empty_cell(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::vector<std::string> columns = table_column_names(table);
  std::uint32_t c = excel_column_number(rpa_required_text_param(context, node, "column", "列"));
  if (columns.empty()) {
    if (c == 1) return Json("A1");
    throw util::Error("列超出表格");
  }
  if (c == 0 || c > columns.size()) throw util::Error("列超出表格");
  const std::string& column = columns[c - 1];
  std::int64_t start = rpa_int_param(context, node, "startRow", 1);
  if (start < 1 || start > 1048576) throw util::Error("起始行超出范围");
  std::size_t r = table.size() + 1;
  for (auto i = static_cast<std::size_t>(start - 1); i < table.size(); ++i)
    if (cell_empty(table[i], column)) {
      r = i + 1;
      break;
    }
  return Json(excel_column_letters(c) + std::to_string(r));
}

// The key names of a comma list, trimmed, empty pieces dropped, repeats kept.
std::vector<std::string> key_list(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece =
        util::trim_unicode(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) keys.emplace_back(piece);
    start = comma + 1;
  }
  return keys;
}

// The compact JSON of the row's values at the keys (all its values when there are none).
std::string group_key(const Json& row, const std::vector<std::string>& keys) {
  Json values = Json::array();
  if (keys.empty())
    for (const Json& cell : row) values.push_back(cell);
  else
    for (const std::string& key : keys) values.push_back(cell_or_null(row, key));
  return values.dump();
}

std::string numeric_operator_failure(const std::string& op) {
  if (op == "gt") return "大于比较需要数字";
  if (op == "gte") return "大于等于比较需要数字";
  if (op == "lt") return "小于比较需要数字";
  return "小于等于比较需要数字";
}

// The rows of a table parameter without copying them when the value is already a list of
// objects (the usual "${table}"); other shapes go through table_from_json_rows into storage.
const Json::array_t& table_rows_param(RpaExecutionContext& context, const RpaNode& node,
                                      Json& storage) {
  const Json& value = rpa_raw_param_ref(context, node, "data", storage);
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const Json& row) { return row.is_object(); })) {
    if (value.size() > kRpaTableMaxRows) throw util::Error(too_many_rows());
    return value.get_ref<const Json::array_t&>();
  }
  storage = rows_into_array(table_from_json_rows(value));
  return storage.get_ref<const Json::array_t&>();
}

Json filter_rows(RpaExecutionContext& context, const RpaNode& node) {
  Json storage;
  const Json::array_t& table = table_rows_param(context, node, storage);
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  std::string op = rpa_text_param(context, node, "operator");
  std::string right = rpa_text_param(context, node, "right");
  bool ignore_case = rpa_bool_param(context, node, "ignoreCase", false);
  // A misspelt operator (">" for "gt") would otherwise test equality and answer a wrong
  // selection as success; "eq", "equals" and the empty text stay equality, as stored
  // workflows use them.
  static constexpr std::string_view kOperators[] = {
      "gt",         "gte",      "lt",         "lte",     "notEquals", "contains", "notContains",
      "startsWith", "endsWith", "isEmpty",    "isNotEmpty", "regexMatch", "eq", "equals", ""};
  if (std::find(std::begin(kOperators), std::end(kOperators), op) == std::end(kOperators))
    throw util::Error("不支持的比较运算符：" + op);
  std::shared_ptr<const re2::RE2> pattern;
  if (op == "regexMatch") {
    try {
      pattern = compile_rpa_regex(ignore_case ? "(?i)" + right : right);
    } catch (const util::Error& e) {
      throw util::Error(std::string("正则表达式不合法：") + e.what());
    }
  }
  std::string right_text = ignore_case ? util::unicode_lower(right) : right;
  std::optional<double> right_number = util::parse_double(right, util::BeyondRange::round);
  bool numeric = op == "gt" || op == "gte" || op == "lt" || op == "lte";
  Json out = Json::array();
  std::string display, text;
  for (const Json& row : table) {
    auto found = row.find(column);
    static const Json null_cell;
    const Json& cell = found == row.end() ? null_cell : *found;
    std::optional<double> number = rpa_number_of(cell);
    // Numeric tests never look at the text.
    if (!numeric) {
      display = json_value_to_text(cell);
      text = ignore_case ? util::unicode_lower(display) : display;
    }
    bool pass = false;
    if (numeric) {
      if (!number || !right_number) throw util::Error(numeric_operator_failure(op));
      pass = op == "gt"    ? *number > *right_number
             : op == "gte" ? *number >= *right_number
             : op == "lt"  ? *number < *right_number
                           : *number <= *right_number;
    } else if (op == "notEquals") {
      pass =
          number && right_number ? std::fabs(*number - *right_number) > 1e-9 : text != right_text;
    } else if (op == "contains") {
      pass = text.find(right_text) != std::string::npos;
    } else if (op == "notContains") {
      pass = text.find(right_text) == std::string::npos;
    } else if (op == "startsWith") {
      pass = text.starts_with(right_text);
    } else if (op == "endsWith") {
      pass = text.ends_with(right_text);
    } else if (op == "isEmpty" || op == "isNotEmpty") {
      pass = util::trim_unicode(display).empty() == (op == "isEmpty");
    } else if (op == "regexMatch") {
      pass = re2::RE2::PartialMatch(display, *pattern);
    } else {
      pass =
          number && right_number ? std::fabs(*number - *right_number) <= 1e-9 : text == right_text;
    }
    if (pass) out.push_back(row);
  }
  return out;
}

Json group_rows(RpaExecutionContext& context, const RpaNode& node) {
  Json storage;
  const Json::array_t& table = table_rows_param(context, node, storage);
  std::vector<std::string> keys = key_list(rpa_text_param(context, node, "keys"));
  if (keys.empty()) throw util::Error("请填写分组列");
  if (std::find(keys.begin(), keys.end(), "value") != keys.end())
    throw util::Error("分组列不能叫 value");
  std::string column = rpa_text_param(context, node, "column");
  std::string op = rpa_text_param(context, node, "operator");
  bool has_column = !util::trim_unicode(column).empty();
  if (op != "count" && !has_column) throw util::Error("请填写聚合列");
  struct Group {
    Json key_values;
    std::size_t count = 0;
    std::vector<double> numbers;  // the aggregated cells that read as numbers, in row order
  };
  json::SeededStringMap<std::size_t> index;
  std::vector<Group> groups;
  std::string key_text;
  static const Json null_cell;
  for (const Json& row : table) {
    bool any_key = std::any_of(keys.begin(), keys.end(),
                               [&row](const std::string& key) { return !cell_empty(row, key); });
    if (!any_key && (!has_column || cell_empty(row, column))) continue;
    // The key values' compact JSON, each closed by a byte that JSON text never holds raw, so
    // equal texts mean equal key lists.
    key_text.clear();
    for (const std::string& key : keys) {
      auto found = row.find(key);
      key_text += found == row.end() ? "null" : found->dump();
      key_text.push_back('\x1f');
    }
    auto [it, fresh] = index.emplace(key_text, groups.size());
    if (fresh) {
      Json key_values = Json::array();
      for (const std::string& key : keys) key_values.push_back(cell_or_null(row, key));
      groups.push_back({std::move(key_values), 0, {}});
    }
    Group& group = groups[it->second];
    ++group.count;
    if (has_column && op != "count") {
      auto found = row.find(column);
      if (auto number = rpa_number_of(found == row.end() ? null_cell : *found))
        group.numbers.push_back(*number);
    }
  }
  Json out = Json::array();
  for (const Group& group : groups) {
    Json summary = Json::object();
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (!summary.contains(keys[k])) summary[keys[k]] = group.key_values[k];
    double result = 0;
    if (op == "count") {
      result = static_cast<double>(group.count);
    } else {
      const std::vector<double>& numbers = group.numbers;
      if (!numbers.empty()) {
        if (op == "sum" || op == "average") {
          for (double number : numbers) result += number;
          if (op == "average") result /= static_cast<double>(numbers.size());
        } else if (op == "max" || op == "min") {
          const double limit = std::numeric_limits<double>::max();
          result = op == "max" ? -limit : limit;
          for (double number : numbers)
            if (std::isnan(result) || (op == "max" ? number > result : number < result))
              result = number;
        } else {
          throw util::Error("不支持的汇总：" + op);
        }
      }
    }
    summary["value"] = rpa_json_number(result);
    out.push_back(std::move(summary));
  }
  return out;
}

Json unique_rows(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::vector<std::string> keys = key_list(rpa_text_param(context, node, "keys"));
  json::SeededStringSet seen;
  Json out = Json::array();
  for (Json& row : table)
    if (seen.insert(group_key(row, keys)).second) out.push_back(std::move(row));
  return out;
}

// Markdown cell text: bars escaped, line breaks as spaces, cut to `width` characters.
std::string markdown_cell(const std::string& text, std::size_t width) {
  std::string escaped;
  for (char c : text) {
    if (c == '|') escaped += "\\|";
    else if (c == '\r' || c == '\n') escaped += ' ';
    else escaped += c;
  }
  std::size_t characters = 0, cut = 0;
  while (cut < escaped.size() && characters < width) {
    auto lead = static_cast<unsigned char>(escaped[cut]);
    cut += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++characters;
  }
  return escaped.substr(0, std::min(cut, escaped.size()));
}

Json markdown(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::vector<std::string> columns = key_list(rpa_text_param(context, node, "keys"));
  if (columns.empty()) columns = table_column_names(table);
  if (table.empty() || columns.empty()) return Json("（空表）");
  std::int64_t width = std::clamp<std::int64_t>(rpa_int_param(context, node, "width", 50), 1, 200);
  auto line = [](const std::vector<std::string>& cells) {
    std::string text = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? " | " : "") + cells[i];
    return text + " |";
  };
  std::vector<std::string> cells;
  for (const std::string& column : columns)
    cells.push_back(markdown_cell(column, static_cast<std::size_t>(width)));
  std::string text = line(cells);
  text += "\n" + line(std::vector<std::string>(columns.size(), "---"));
  for (const Json& row : table) {
    cells.clear();
    for (const std::string& column : columns)
      cells.push_back(markdown_cell(json_value_to_text(cell_or_null(row, column)),
                                    static_cast<std::size_t>(width)));
    text += "\n" + line(cells);
  }
  return Json(text);
}

// The replacement template of a case-insensitive replace: "$$" a dollar, "$0"/"${0}" the
// match, any other group reference nothing, a lone "$" itself.
std::string expand_template(std::string_view replacement, std::string_view match) {
  std::string out;
  append_replacement(out, replacement, [match](std::string_view ref) {
    return ref == "0" ? match : std::string_view();
  });
  return out;
}

std::string replace_ignoring_case(const std::string& text, const re2::RE2& pattern,
                                  const std::string& replacement) {
  std::string out;
  re2::StringPiece match;
  std::size_t start = 0;
  while (start <= text.size() &&
         pattern.Match(text, start, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    auto at = static_cast<std::size_t>(match.data() - text.data());
    out.append(text, start, at - start);
    out += expand_template(replacement, std::string_view(match.data(), match.size()));
    start = at + match.size();
    if (match.empty()) {
      if (start < text.size()) out += text[start];
      ++start;
    }
  }
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

RpaNodeOutput find_cells(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string search = rpa_required_text_param(context, node, "search", "查找内容");
  std::string column = rpa_text_param(context, node, "column");
  bool ignore_case = rpa_bool_param(context, node, "ignoreCase", false);
  bool replace = rpa_bool_param(context, node, "replace", false);
  std::string replacement = rpa_text_param(context, node, "replacement");
  RpaTable table = table_from_json_rows(rpa_get_variable(context, name));
  std::shared_ptr<const re2::RE2> pattern;
  if (replace && ignore_case) {
    try {
      pattern = compile_rpa_regex("(?i)" + re2::RE2::QuoteMeta(search));
    } catch (const util::Error& e) {
      throw util::Error(std::string("查找内容不合法：") + e.what());
    }
  }
  std::string needle = ignore_case ? util::unicode_lower(search) : search;
  bool all_columns = util::trim_unicode(column).empty();
  Json matches = Json::array();
  for (std::size_t r = 0; r < table.size(); ++r) {
    Json& row = table[r];
    std::vector<std::string> names;
    if (all_columns)
      for (auto it = row.begin(); it != row.end(); ++it) names.push_back(it.key());
    else if (row.contains(column))
      names.push_back(column);
    for (const std::string& key : names) {
      std::string display = json_value_to_text(row[key]);
      std::string hay = ignore_case ? util::unicode_lower(display) : display;
      if (hay.find(needle) == std::string::npos) continue;
      matches.push_back(Json{{"row", r}, {"column", key}});
      if (replace)
        row[key] = pattern ? replace_ignoring_case(display, *pattern, replacement)
                           : rpa_replace_all(display, search, replacement);
    }
  }
  if (replace) rpa_set_variable(context.variables, name, rows_into_array(table));
  return rpa_write_output(context, node, std::move(matches));
}

Json csv_text(RpaExecutionContext& context, const RpaNode& node) {
  Json data = rpa_raw_param(context, node, "data");
  if (data.is_string()) data = text_to_json_value(data.get_ref<const std::string&>());
  if (!data.is_array()) throw util::Error("数据必须是列表");
  if (data.empty()) throw util::Error("表格是空的");
  if (data.size() > kRpaTableMaxRows) throw util::Error(too_many_rows());
  char separator = rpa_csv_separator(rpa_text_param(context, node, "separator"));
  bool has_header = rpa_bool_param(context, node, "hasHeader", true);
  bool all_lists =
      std::all_of(data.begin(), data.end(), [](const Json& e) { return e.is_array(); });
  bool all_objects =
      std::all_of(data.begin(), data.end(), [](const Json& e) { return e.is_object(); });
  if (!all_lists && !all_objects) throw util::Error("列表里要全部是对象，或全部是子列表");
  std::vector<std::vector<std::string>> records;
  if (all_lists) {
    for (const Json& element : data) {
      std::vector<std::string> record;
      for (const Json& item : element) record.push_back(json_value_to_text(item));
      if (!records.empty() && record.size() != records.front().size())
        throw util::Error("生成 CSV 失败：CSV error: found record with " +
                          std::to_string(record.size()) + " fields, but the previous record has " +
                          std::to_string(records.front().size()) + " fields");
      records.push_back(std::move(record));
    }
  } else {
    RpaTable rows(data.begin(), data.end());
    std::vector<std::string> columns = table_column_names(rows);
    if (has_header) records.push_back(columns);
    for (const Json& row : rows) {
      std::vector<std::string> record;
      for (const std::string& column : columns) {
        auto it = row.find(column);
        record.push_back(it == row.end() ? std::string() : json_value_to_text(*it));
      }
      records.push_back(std::move(record));
    }
  }
  return Json(tables::render_csv_records(records, separator));
}

Json lookup(RpaExecutionContext& context, const RpaNode& node) {
  RpaTable table = table_from_json_rows(rpa_raw_param(context, node, "data"));
  std::string column = rpa_required_text_param(context, node, "column", "列名");
  std::string value_column = rpa_required_text_param(context, node, "valueColumn", "取值列");
  std::string search = rpa_text_param(context, node, "search");
  bool ignore_case = rpa_bool_param(context, node, "ignoreCase", false);
  std::string wanted = ignore_case ? util::unicode_lower(search) : search;
  for (const Json& row : table) {
    auto it = row.find(column);
    if (it == row.end()) continue;
    std::string text = json_value_to_text(*it);
    if ((ignore_case ? util::unicode_lower(text) : text) == wanted)
      return cell_or_null(row, value_column);
  }
  return Json(nullptr);
}

}  // namespace

RpaTable table_from_value(Json value) {
  if (value.is_null()) return {};
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (util::trim_unicode(text).empty()) return {};
    value = text_to_json_value(text);
  }
  if (!value.is_array()) throw util::Error(kNotObjectList);
  auto& elements = value.get_ref<Json::array_t&>();
  RpaTable table;
  table.reserve(elements.size());
  for (Json& element : elements) table.push_back(table_row_from_value(std::move(element)));
  return table;
}

RpaTable table_from_json_rows(Json value) {
  RpaTable table = table_from_value(std::move(value));
  if (table.size() > kRpaTableMaxRows) throw util::Error(too_many_rows());
  return table;
}

Json table_row_from_value(Json value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    Json parsed = text_to_json_value(value.get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
  }
  throw util::Error(kRowNotObject);
}

std::vector<std::string> table_column_names(const RpaTable& table) {
  std::vector<std::string> names;
  json::SeededStringSet seen;
  for (const Json& row : table)
    for (auto it = row.begin(); it != row.end(); ++it)
      if (seen.insert(it.key()).second) names.push_back(it.key());
  return names;
}

void rpa_check_table_size(const RpaTable& table) {
  if (table.size() > kRpaTableMaxRows) throw util::Error(too_many_rows());
  if (table_column_names(table).size() > kRpaTableMaxColumns)
    throw util::Error("表格超过 " + std::to_string(kRpaTableMaxColumns) + " 列");
}

std::size_t table_row_index(const RpaTable& table, std::int64_t index) {
  const auto n = static_cast<std::int64_t>(table.size());
  std::int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n)
    throw util::Error("行下标 " + std::to_string(index) + " 超出范围（共 " + std::to_string(n) +
                      " 行）");
  return static_cast<std::size_t>(i);
}

std::optional<Json> json_object_remove_key(Json& row, const std::string& key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  std::vector<std::pair<std::string, Json>> entries;
  entries.reserve(row.size());
  for (auto entry = row.begin(); entry != row.end(); ++entry)
    entries.emplace_back(entry.key(), std::move(entry.value()));
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&key](const auto& entry) { return entry.first == key; });
  Json removed = std::move(it->second);
  // Swap removal: the last key takes the removed key's place.
  if (it + 1 != entries.end()) *it = std::move(entries.back());
  entries.pop_back();
  row = Json::object();
  for (auto& [name, cell] : entries) row[name] = std::move(cell);
  return removed;
}

std::string excel_column_letters(std::uint32_t number) {
  std::string letters;
  while (number != 0) {
    letters.insert(letters.begin(), static_cast<char>('A' + (number - 1) % 26));
    number = (number - 1) / 26;
  }
  return letters;
}

std::uint32_t excel_column_number(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty() || trimmed.size() > 3) throw util::Error("列字母只接受 A 到 Z");
  std::uint32_t number = 0;
  for (char c : trimmed) {
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper < 'A' || upper > 'Z') throw util::Error("列字母只接受 A 到 Z");
    number = number * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  if (number > 16384) throw util::Error("列号超出范围");
  return number;
}

std::optional<RpaNodeOutput> rpa_table_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "tableAddRow" || kind == "tableSetCell" || kind == "tableAddColumn" ||
      kind == "tableDeleteRow")
    return row_nodes(context, node);
  if (kind == "tableGetCell") return get_cell(context, node);
  if (kind == "tableClear") return clear_table(context, node);
  if (kind == "tableExport") return export_table(context, node);
  if (kind == "tableInsertRows") return insert_rows(context, node);
  if (kind == "tableSetColumn") return set_column(context, node);
  if (kind == "tableFill") return fill_column(context, node);
  if (kind == "tableRenameColumn") return rename_column(context, node);
  if (kind == "tableClearColumn") return clear_or_delete_column(context, node, false);
  if (kind == "tableDeleteColumn") return clear_or_delete_column(context, node, true);
  if (kind == "tableDeleteColumns") return delete_columns(context, node);
  if (kind == "tableFind") return find_cells(context, node);
  using Reader = Json (*)(RpaExecutionContext&, const RpaNode&);
  static const std::unordered_map<std::string_view, Reader> readers = {
      {"tableSize",
       [](RpaExecutionContext& c, const RpaNode& n) {
         return size_of(table_from_json_rows(rpa_raw_param(c, n, "data")));
       }},
      {"tableSort", sort_rows},
      {"tableSlice", slice_rows},
      {"tableGetColumn", column_values},
      {"tableTranspose", transpose},
      {"tableEmptyRow", empty_row},
      {"tableEmptyColumn", empty_column},
      {"tableEmptyCell", empty_cell},
      {"tableFilter", filter_rows},
      {"tableGroup", group_rows},
      {"tableUnique", unique_rows},
      {"tableMarkdown", markdown},
      {"tableLookup", lookup},
      {"csvText", csv_text},
  };
  if (auto it = readers.find(kind); it != readers.end())
    return rpa_write_output(context, node, it->second(context, node));
  return rpa_table_range_nodes(context, node);
}

}  // namespace halcyra::rpa
