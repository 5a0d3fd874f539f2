// TableData: one page of a table as the table readers hand it out and the front end shows and
// edits it: the header row, the page's rows, and where the page lies in the whole source.
//
// Every reader reads its whole source and keeps only the page: `Pager` says which data rows
// belong to it while the reader counts them all, and fills the four paging fields at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::tables {

using Cell = std::optional<std::string>;  // none: the source has no value there
using Row = std::vector<Cell>;

struct TableData {
  std::vector<std::string> headers;
  std::vector<Row> rows;  // neither padded nor cut to the number of headers
  std::optional<std::uint64_t> total_rows;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<bool> has_more;
};

// What one table may hold, whatever its source claims: a sheet's grid (Excel's), and the
// columns of a CSV or JSON table; and the cells one page may hand out (its rows' cells
// together, nulls that pad a row included), so that a page costs a bounded amount whatever
// limit is asked for (40 bytes a cell held, a few more answered; a whole table turned into
// CSV is one page). Past any of them the read is refused with a text naming the count.
inline constexpr std::uint64_t kMaxSheetRows = 1'048'576;
inline constexpr std::uint64_t kMaxSheetColumns = 16'384;
inline constexpr std::uint64_t kMaxTextTableColumns = 65'536;
inline constexpr std::uint64_t kMaxPageCells = 4'194'304;

// Throws the refusal of a CSV or JSON table of that many columns (past kMaxTextTableColumns).
[[noreturn]] void refuse_columns(std::uint64_t columns);
// Counts the cells a page hands out against kMaxPageCells; throws the refusal past it.
class PageCells {
 public:
  void take(std::uint64_t cells);

 private:
  std::uint64_t used_ = 0;
};

// The page of data rows from index `offset`, at most `limit` of them.
class Pager {
 public:
  Pager(std::uint64_t offset, std::uint64_t limit) : offset_(offset), limit_(limit) {}
  // Whether the data row of this index (counting from 0) is on the page.
  bool takes(std::uint64_t index) const { return index >= offset_ && index - offset_ < limit_; }
  // Sets the paging fields of a table whose page is in `rows`, from `total` data rows.
  void finish(TableData& table, std::uint64_t total) const;
  std::uint64_t offset() const { return offset_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t offset_;
  std::uint64_t limit_;
};

// The JSON object: "headers" and "rows" always, the paging fields only when set.
json::Json write_table_data(const TableData& table);
// The same object's text written straight from the table, as json::raw_json, for replies: a
// page of millions of cells answered without a tree of them beside the table.
json::Json table_data_raw_json(const TableData& table);

// Reads a table from an object (headers and rows required, paging fields optional or null,
// other keys ignored) or a six-element array in field order. Throws json::DecodeError with
// the reader's description of the first mismatch.
TableData table_data_from_json_value(const json::Json& value);

}  // namespace halcyra::tables

HALCYRA_RECORD(halcyra::tables::TableData, "TableData", field("headers", &T::headers),
               field("rows", &T::rows), field("totalRows", &T::total_rows, kSkipNone),
               field("offset", &T::offset, kSkipNone), field("limit", &T::limit, kSkipNone),
               field("hasMore", &T::has_more, kSkipNone));
