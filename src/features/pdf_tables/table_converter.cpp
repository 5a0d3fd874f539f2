#include "features/pdf_tables/table_converter.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "features/tables/csv.hpp"
#include "features/tables/json_tables.hpp"
#include "features/tables/spreadsheet.hpp"
#include "json/record.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::pdf_tables {

using json::Json;
using tables::Pager;
using tables::TableData;

namespace {

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

TableData read_table_value(const Json& table) {
  try {
    return tables::table_data_from_json_value(table);
  } catch (const json::DecodeError& e) {
    throw util::Error(std::string("解析 TableData 失败: ") + e.what());
  }
}

}  // namespace

Pager requested_page(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
  std::uint64_t o = offset && *offset > 0 ? static_cast<std::uint64_t>(*offset) : 0;
  std::uint64_t l = !limit || *limit < 0 ? 200
                    : *limit == 0        ? 1
                                         : static_cast<std::uint64_t>(*limit);
  return Pager(o, l);
}

TableData convert_file(const std::string& file_path, const Pager& pager) {
  std::string path = util::name_as_given(file_path);
  if (path.empty()) throw util::Error("filePath 不能为空");
  return tables::table_data_from_file(path, pager);
}

TableData convert_csv_text(const std::string& csv_text, const Pager& pager) {
  std::string_view text = util::trim_unicode(csv_text);
  if (text.empty()) throw util::Error("csvText 不能为空");
  return tables::csv_bytes_to_table_data(text, pager);
}

TableData convert_json_text(const std::string& json_text, const Pager& pager) {
  std::string_view text = util::trim_unicode(json_text);
  if (text.empty()) throw util::Error("jsonText 不能为空");
  return tables::table_data_from_json(text, pager);
}

std::string json_text_to_csv(const std::string& json_text) {
  std::string_view text = util::trim_unicode(json_text);
  if (text.empty()) throw util::Error("jsonText 不能为空");
  TableData table =
      tables::table_data_from_json(text, Pager(0, std::numeric_limits<std::uint64_t>::max()));
  return tables::render_table_csv(table);
}

std::string table_json_to_csv(const Json& table) {
  return tables::render_table_csv(read_table_value(table));
}

// ---- chart option ----------------------------------------------------------------------

namespace {

enum class ChartKind { kBar, kLine, kPie };

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json csv_text_to_chart_option(const std::string& csv_text, const std::string& chart_type,
                              const std::string& x_column, const std::string& y_column) {
  std::string_view text = util::trim_unicode(csv_text);
  if (text.empty()) throw util::Error("csvText 不能为空");
  std::string type = util::unicode_lower(util::trim_unicode(chart_type));
  ChartKind kind;
  if (type == "bar" || type == "rect" || type == "rectangle") kind = ChartKind::kBar;
  else if (type == "line") kind = ChartKind::kLine;
  else if (type == "pie") kind = ChartKind::kPie;
  else throw util::Error("不支持的 chartType: " + chart_type);
  std::string x = trimmed(x_column);
  if (x.empty()) throw util::Error("xColumn 不能为空");
  std::string y = trimmed(y_column);
  if (y.empty()) throw util::Error("yColumn 不能为空");

  tables::CsvReader reader(text);
  std::vector<std::string> fields;
  std::vector<std::string> headers;
  try {
    if (reader.next(fields)) headers = fields;
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取 CSV 表头失败: ") + e.what());
  }
  auto find = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i] == name) return i;
    return std::nullopt;
  };
  auto xi = find(x);
  if (!xi) throw util::Error("xColumn 不存在: " + x);
  auto yi = find(y);
  if (!yi) throw util::Error("yColumn 不存在: " + y);

  std::map<std::string, double> sums;  // labels in byte order
  try {
    while (reader.next(fields)) {
      std::string_view label = *xi < fields.size() ? util::trim_unicode(fields[*xi]) : "";
      if (label.empty()) continue;
      std::string_view number = *yi < fields.size() ? util::trim_unicode(fields[*yi]) : "";
      if (number.empty()) continue;
      std::string digits;
      for (char c : number)
        if (c != ',') digits.push_back(c);
      // Thousands separators dropped; infinity or zero beyond a double's range.
      auto value = util::parse_double(digits, util::BeyondRange::round);
      if (!value) continue;
      sums[std::string(label)] += *value;
    }
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取 CSV 行失败: ") + e.what());
  }

  Json option = Json::object();
  if (kind == ChartKind::kPie) {
    Json data = Json::array();
    for (const auto& [label, sum] : sums) {
      Json item = Json::object();
      item["name"] = label;
      item["value"] = number_or_null(sum);
      data.push_back(std::move(item));
    }
    option["tooltip"] = Json{{"trigger", "item"}};
    Json series = Json::object();
    series["type"] = "pie";
    series["radius"] = "65%";
    series["data"] = std::move(data);
    option["series"] = Json::array({std::move(series)});
    return option;
  }
  Json labels = Json::array(), values = Json::array();
  for (const auto& [label, sum] : sums) {
    labels.push_back(label);
    values.push_back(number_or_null(sum));
  }
  option["tooltip"] = Json{{"trigger", "axis"}};
  Json x_axis = Json::object();
  x_axis["type"] = "category";
  x_axis["data"] = std::move(labels);
  option["xAxis"] = std::move(x_axis);
  option["yAxis"] = Json{{"type", "value"}};
  Json series = Json::object();
  series["type"] = kind == ChartKind::kBar ? "bar" : "line";
  series["data"] = std::move(values);
  option["series"] = Json::array({std::move(series)});
  return option;
}

// ---- saving ------------------------------------------------------------------------------

namespace {

void write_text_file(const std::string& path, const std::string& text) {
  try {
    util::replace_file_atomically(path, text);
  } catch (const util::FileError& e) {
    throw util::Error("写入文件失败: " + util::os_error_text(e.error_number()));
  }
}

}  // namespace

void save_table_file(const std::string& file_path, const std::string& format, const Json& table) {
  std::string path = util::name_as_given(file_path);
  std::string fmt = trimmed(format);
  if (path.empty()) throw util::Error("filePath 不能为空");
  if (fmt.empty()) throw util::Error("format 不能为空");
  TableData data = read_table_value(table);
  fmt = util::unicode_lower(fmt);
  if (fmt == "csv") {
    write_text_file(path, tables::render_table_csv(data));
  } else if (fmt == "xls") {
    throw util::Error("不支持保存为 .xls（只支持 .xlsx）");
  } else if (fmt == "json") {
    write_text_file(path, json::dump_pretty(tables::table_rows_to_json(data)) + "\n");
  } else if (fmt == "xlsx") {
    tables::save_table_xlsx(data, path);
  } else {
    throw util::Error("不支持的 format: " + fmt);
  }
}

}  // namespace halcyra::pdf_tables
