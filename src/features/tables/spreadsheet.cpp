#include "features/tables/spreadsheet.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "features/tables/json_tables.hpp"
#include "features/tables/workbook_readers.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

namespace fs = std::filesystem;

std::string file_extension_lower(std::string_view path) {
  std::string_view name = path;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return "";
  return util::unicode_lower(ext);
}

std::string spreadsheet_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // to_chars writes the exponent as a sign and at least two digits ("e+05", "e-310").
  const int exponent = static_cast<int>(util::parse_decimal_int64(sci.substr(e + 1)).value_or(0));
  // digits d1 d2 ... with the point after d1, moved by exponent.
  const int point = 1 + exponent;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// ---- the used area ---------------------------------------------------------------------

void AreaCollector::cell(std::uint64_t row, std::uint64_t column, Cell text) {
  // A cell past the grid a spreadsheet program can hold: the file's own claim, refused before
  // it widens the table.
  if (row >= kMaxSheetRows || column >= kMaxSheetColumns)
    throw util::Error("the cell at row " + std::to_string(row + 1) + ", column " +
                      std::to_string(column + 1) + " lies outside the sheet's " +
                      std::to_string(kMaxSheetRows) + " rows and " +
                      std::to_string(kMaxSheetColumns) + " columns");
  if (!any_) {
    any_ = true;
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = column;
  } else if (row < min_row_ || row < max_row_) {
    throw util::Error("rows are not in ascending order (row " + std::to_string(row + 1) + ")");
  }
  max_row_ = row;
  min_col_ = std::min(min_col_, column);
  max_col_ = std::max(max_col_, column);
  if (row == min_row_) {
    header_.emplace_back(column, std::move(text));
    return;
  }
  const std::uint64_t index = row - min_row_ - 1;
  if (pager_.takes(index)) page_[index].emplace_back(column, std::move(text));
}

TableData AreaCollector::finish() {
  TableData table;
  if (!any_) {
    pager_.finish(table, 0);
    return table;
  }
  const std::size_t width = static_cast<std::size_t>(max_col_ - min_col_ + 1);
  const std::uint64_t total = max_row_ - min_row_;
  // Every row of the page has the area's width: counted before one is made.
  const std::uint64_t rows =
      pager_.offset() < total ? std::min(pager_.limit(), total - pager_.offset()) : 0;
  PageCells cells;
  for (std::uint64_t i = 0; i <= rows; ++i) cells.take(width);  // the header row and the page's
  Row header(width);
  for (auto& [column, text] : header_) header[column - min_col_] = std::move(text);
  for (std::size_t i = 0; i < width; ++i)
    table.headers.push_back(header[i] ? *header[i] : "col" + std::to_string(i + 1));
  for (std::uint64_t index = pager_.offset(); index < total && pager_.takes(index); ++index) {
    Row row(width);
    if (auto it = page_.find(index); it != page_.end())
      for (auto& [column, text] : it->second) row[column - min_col_] = std::move(text);
    table.rows.push_back(std::move(row));
  }
  pager_.finish(table, total);
  return table;
}

// ---- files -----------------------------------------------------------------------------

namespace {

constexpr const char* kNotAWorkbook =
    "该文件不是有效的 Excel 工作簿（扩展名是 .xlsx，但内容不是 Excel 压缩包）。请用 Excel/WPS "
    "另存为真正的 .xlsx 后再打开。";

std::string workbook_open_error_text(const std::string& text) {
  if (refuses_a_part(text)) return "打开 Excel 失败: " + text;
  if (text.find("EOCD") != std::string::npos || text.find("Zip") != std::string::npos ||
      text.find("Cannot detect file format") != std::string::npos)
    return kNotAWorkbook;
  return "打开 Excel 失败: " + text;
}

std::string clean_workbook_path(std::string_view raw) {
  std::string path = util::name_as_given(raw);
  if (path.rfind("file://", 0) == 0) path.erase(0, 7);
  if (path.rfind("localhost", 0) == 0) path.erase(0, 9);
  for (std::size_t at; (at = path.find("%20")) != std::string::npos;) path.replace(at, 3, " ");
  if (path.rfind("~/", 0) == 0)
    if (const char* home = std::getenv("HOME")) path = std::string(home) + "/" + path.substr(2);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // The file system's bytes are kept for the reads: a name that is not UTF-8 is shown with
  // U+FFFD only in the texts.
  if (!ec && fs::is_regular_file(canonical, ec)) return canonical.string();
  return path;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_workbook_bytes(const std::string& path) {
  try {
    return util::read_file(path);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("读取 Excel 失败: ") + e.what());
  }
}

// Delimited text under a workbook's name: the first 1024 bytes are UTF-8 and the first line
// (after leading white space) holds a comma, a tab or a semicolon.
bool looks_delimited(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 1024);
  if (!util::is_valid_utf8(head)) return false;
  std::string_view rest = head;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t at = pos;
    char32_t c = util::decode_utf8(rest, at);
    if (!util::is_unicode_whitespace(c)) break;
    pos = at;
  }
  rest.remove_prefix(pos);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return !line.empty() && line.find_first_of(",\t;") != std::string_view::npos;
}

TableData workbook_to_table_data(Workbook& workbook, const Pager& pager) {
  if (!workbook.has_sheets()) throw util::Error("Excel 中没有工作表");
  AreaCollector area(pager);
  try {
    workbook.read_first_sheet(area);
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取工作表失败: ") + e.what());
  }
  return area.finish();
}

// After the recognition from the bytes refused them (first), if it did.
TableData open_by_path(const std::string& path, const Pager& pager,
                       const util::Error* first = nullptr) {
  std::unique_ptr<Workbook> workbook;
  try {
    workbook = first ? open_workbook_by_extension_or(path, *first)
                     : open_workbook_by_extension(path, file_extension_lower(path));
  } catch (const util::Error& e) {
    throw util::Error(workbook_open_error_text(e.what()));
  }
  return workbook_to_table_data(*workbook, pager);
}

}  // namespace

TableData table_data_from_spreadsheet(std::string_view raw_path, const Pager& pager) {
  const std::string path = clean_workbook_path(raw_path);
  // A named pipe, a socket or a device is said as what it is, never opened.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && util::is_special_file(st.st_mode))
    throw util::Error("打开 Excel 失败: " + std::string(util::NotRegularFileError(st.st_mode).what()));
  if (!is_regular_file(path)) throw util::Error("找不到 Excel 文件: " + util::path_text(path));
  std::string bytes = read_workbook_bytes(path);
  if (bytes.size() < 22) {  // a file still being written: one more try
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > bytes.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      bytes = read_workbook_bytes(path);
    }
  }
  if (bytes.size() < 8) return open_by_path(path, pager);
  std::unique_ptr<Workbook> workbook;
  try {
    workbook = open_workbook_from_memory(bytes, path);
  } catch (const util::Error& first) {
    if (looks_delimited(bytes)) return csv_bytes_to_table_data(bytes, pager);
    return open_by_path(path, pager, &first);
  }
  return workbook_to_table_data(*workbook, pager);
}

TableData table_data_from_file(std::string_view path, const Pager& pager) {
  const std::string ext = file_extension_lower(path);
  if (ext == "csv") return csv_file_to_table_data(fs::path(std::string(path)), pager);
  if (ext == "xls" || ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "ods")
    return table_data_from_spreadsheet(path, pager);
  std::string text;
  try {
    text = util::read_file(fs::path(std::string(path)));
  } catch (const util::FileError& e) {
    throw util::Error(std::string("读取 JSON 失败: ") + e.what());  // a pipe's says its kind
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("读取 JSON 失败: stream did not contain valid UTF-8");
  return table_data_from_json(text, pager);
}

}  // namespace halcyra::tables
