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

// Reads a table from an object (headers and rows required, paging fields optional or null,
// other keys ignored) or a six-element array in field order. Throws json::DecodeError with
// the reader's description of the first mismatch.
TableData table_data_from_json_value(const json::Json& value);

}  // namespace halcyra::tables

HALCYRA_RECORD(halcyra::tables::TableData, "TableData", field("headers", &T::headers),
               field("rows", &T::rows), field("totalRows", &T::total_rows, kSkipNone),
               field("offset", &T::offset, kSkipNone), field("limit", &T::limit, kSkipNone),
               field("hasMore", &T::has_more, kSkipNone));
