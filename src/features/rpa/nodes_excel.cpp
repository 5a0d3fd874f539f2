// The CSV kinds of the spreadsheet family: readCsv and csvParse read records into rows or
// records, writeCsv writes a value's rows. Files are read and written on the blocking pool.
#include "features/rpa/nodes_excel.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_workbook.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/table_rows.hpp"
#include "features/rpa/values.hpp"
#include "features/tables/csv.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

// Every record a row of texts; "CSV 解析失败：" with the reader's cause.
Json parse_csv_rows(std::string_view bytes, char separator) {
  Json rows = Json::array();
  try {
    tables::CsvReader reader(bytes, separator);
    std::vector<std::string> fields;
    while (reader.next(fields)) rows.push_back(Json(fields));
  } catch (const util::Error& e) {
    throw util::Error(std::string("CSV 解析失败：") + e.what());
  }
  return rows;
}

// With a header the first row names the columns and every later row becomes a record.
Json rows_to_output(Json rows, bool has_header) {
  if (!has_header || rows.empty()) return rows;
  std::vector<std::string> headers = rpa_values_to_texts(rows[0]);
  rows.erase(rows.begin());
  return records_from_rows(std::move(rows), headers);
}

RpaNodeOutput read_csv(RpaExecutionContext& context, const RpaNode& node, bool from_file) {
  std::string bytes;
  if (from_file) {
    std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
    bytes = rpa_run_blocking(context, [path] {
      try {
        return util::read_file(path);
      } catch (const std::exception& e) {
        throw util::Error("读取 " + path + " 失败：" + app::failure_text(e));
      }
    });
  } else {
    bytes = rpa_text_param(context, node, "input");
  }
  char separator = rpa_csv_separator(rpa_text_param(context, node, "separator"));
  Json rows = parse_csv_rows(bytes, separator);
  bool has_header = rpa_bool_param(context, node, "hasHeader", true);
  return rpa_write_output(context, node, rows_to_output(std::move(rows), has_header));
}

RpaNodeOutput write_csv(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
  Json storage;  // a whole "${table}" is read in place, not copied
  const Json& data = rpa_raw_param_ref(context, node, "data", storage);
  // A list of rows (what readExcel and readCsv give) becomes texts straight from the value; a
  // list of records, or text, goes through the rows it stands for.
  Json rows;
  const Json* list = &data;
  if (!data.is_array() || (!data.empty() && data[0].is_object())) {
    rows = rpa_rows_from_value(data);
    list = &rows;
  }
  char separator = rpa_csv_separator(rpa_text_param(context, node, "separator"));
  // The rows are rendered here a batch at a time and each batch is written on the blocking
  // pool, so neither the table nor the whole text is ever copied: the node's memory is one
  // batch beside the value it reads.
  constexpr std::size_t kBatchBytes = 1u << 20;
  // Written beside the file and renamed over it at the end: a run that fails or is stopped
  // part-way leaves the earlier file whole.
  auto file = std::make_shared<std::optional<util::AtomicReplacement>>();
  rpa_run_blocking(context, [path, file] {
    rpa_ensure_parent_dir(path);
    try {
      file->emplace(path);
    } catch (const util::FileError&) {
      throw util::Error("创建 CSV 失败：无法打开 " + path);
    }
    return 0;
  });
  std::vector<std::vector<std::string>> batch;
  std::size_t batch_bytes = 0;
  auto write_batch = [&] {
    std::string text = tables::render_csv_records(batch, separator);
    batch.clear();
    batch_bytes = 0;
    rpa_run_blocking(context, [path, file, text = std::move(text)] {
      try {
        (*file)->write(text);
      } catch (const util::FileError&) {
        throw util::Error("写入 CSV 失败：" + path);
      }
      return 0;
    });
  };
  for (const Json& item : *list) {
    batch.push_back(item.is_array() ? rpa_values_to_texts(item)
                                    : std::vector<std::string>{json_value_to_text(item)});
    for (const std::string& field : batch.back()) batch_bytes += field.size() + 1;
    if (batch_bytes >= kBatchBytes) write_batch();
  }
  if (!batch.empty()) write_batch();
  std::size_t count = list->size();
  rpa_run_blocking(context, [path, file] {
    try {
      (*file)->commit();
    } catch (const util::FileError&) {
      throw util::Error("保存 CSV 失败：" + path);
    }
    return 0;
  });
  return rpa_node_output_from_message("已写入 " + std::to_string(count) + " 行到 " + path);
}

}  // namespace

char rpa_csv_separator(std::string_view text) {
  if (text.empty()) return ',';
  if (text.size() == 1) return text[0];
  if (text == "\\t") return '\t';
  throw util::Error("分隔符「" + std::string(text) + "」必须是单个字符");
}

Json rpa_rows_from_value(const Json& value) {
  const char* const not_rows = "数据必须是二维列表或对象列表";
  Json parsed;
  const Json* list = &value;
  if (value.is_string()) {
    try {
      parsed = json::parse(value.get_ref<const std::string&>());
    } catch (const std::exception&) {
      throw util::Error(not_rows);
    }
    list = &parsed;
  }
  if (!list->is_array()) throw util::Error(not_rows);
  Json rows = Json::array();
  if (!list->empty() && (*list)[0].is_object()) {
    std::vector<std::string> columns;
    for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) columns.push_back(it.key());
    rows.push_back(Json(columns));
    for (const Json& element : *list) {
      if (!element.is_object()) throw util::Error("对象列表中混入了非对象元素");
      Json row = Json::array();
      for (const std::string& column : columns) {
        auto cell = element.find(column);
        row.push_back(cell == element.end() ? Json(nullptr) : *cell);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  return rows_from_list_items(*list);
}

std::optional<RpaNodeOutput> rpa_excel_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind == "readCsv") return read_csv(context, node, true);
  if (node.kind == "csvParse") return read_csv(context, node, false);
  if (node.kind == "writeCsv") return write_csv(context, node);
  if (node.kind == "readExcel") return rpa_read_excel_node(context, node);
  if (node.kind == "writeExcel") return rpa_write_excel_node(context, node);
  return std::nullopt;
}

}  // namespace halcyra::rpa
