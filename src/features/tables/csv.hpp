// CSV tables: one reader for every CSV the tables read (files, pasted text, chart data) and
// the one writer of CSV text.
//
// The reader takes comma-separated records as RFC 4180 describes them: a field that starts
// with a double quote may hold commas and line breaks, a doubled quote inside it stands for
// one; CR, LF and CR LF end a record; blank lines are no records; a UTF-8 byte-order mark at
// the very start is skipped; records keep as many fields as they have. The reader itself
// trims nothing; the table of a CSV trims its data cells (see csv_bytes_to_table_data).
// The text must be UTF-8: a record holding other bytes is refused with a text naming where.
// A record of more than kMaxTextTableColumns fields is refused at the field past them ("record N
// has more than 65536 fields"), so the reader holds at most that many fields of a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "features/tables/table_data.hpp"

namespace halcyra::tables {

class CsvReader {
 public:
  // The separator is a single byte (a comma unless given).
  explicit CsvReader(std::string_view text, char separator = ',');

  // The next record's fields into `fields` (reusing its strings); false at the end.
  // Throws util::Error (no prefix) for a record that is not UTF-8.
  bool next(std::vector<std::string>& fields);
  // Passes over the next record, checking it the same way; false at the end.
  bool skip();

 private:
  template <bool Keep>
  bool read(std::vector<std::string>* fields);
  void check_utf8(std::size_t begin, std::size_t end) const;

  std::string_view text_;
  char separator_;
  bool stops_[256] = {};  // bytes that end an unquoted field
  std::size_t pos_ = 0;
  std::uint64_t record_ = 0;  // records read so far
  std::uint64_t line_ = 1;    // line of pos_
};

// The table of CSV bytes: the first record is the header row, its fields exactly as written;
// every later record is a data row whose fields are trimmed of Unicode white space at both
// ends, a field left empty by that becoming an absent cell (so "Ann, 30" gives "Ann" and "30",
// and "  ,\"\"" two absent cells). Failures: "读取 CSV 表头失败: …", "读取 CSV 行失败: …". An
// empty input has no headers.
TableData csv_bytes_to_table_data(std::string_view bytes, const Pager& pager);
// The whole file as above; "打开 CSV 失败: " + the system's text when it cannot be read.
TableData csv_file_to_table_data(const std::filesystem::path& path, const Pager& pager);

// The CSV text of a table: the header record, then one record per row; a null cell is an
// empty field; a field holding a comma, a quote, CR or LF is quoted with its quotes doubled;
// a record without fields or with one empty field is written as ""; every record ends with
// LF. A row whose number of cells differs from the number of headers fails with
// "写 CSV 行失败: " and both counts.
std::string render_table_csv(const TableData& table);
// Records written with the same quoting, separated by `separator`; their field counts may
// differ.
std::string render_csv_records(const std::vector<std::vector<std::string>>& records,
                               char separator = ',');

}  // namespace halcyra::tables
