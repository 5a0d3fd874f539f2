#include "features/tables/table_data.hpp"

#include <limits>
#include <string>

#include "util/error.hpp"

namespace halcyra::tables {

void Pager::finish(TableData& table, std::uint64_t total) const {
  table.total_rows = total;
  table.offset = offset_;
  table.limit = limit_;
  const std::uint64_t page = table.rows.size();
  const std::uint64_t end = offset_ > std::numeric_limits<std::uint64_t>::max() - page
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset_ + page;
  table.has_more = end < total;
}

void refuse_columns(std::uint64_t columns) {
  throw util::Error("表格有 " + std::to_string(columns) + " 列，超过上限 " +
                    std::to_string(kMaxTextTableColumns) + " 列");
}

void PageCells::take(std::uint64_t cells) {
  if (cells > kMaxPageCells - used_)
    throw util::Error("表格这一页的单元格超过 " + std::to_string(kMaxPageCells) +
                      " 个（行数 × 列数，补齐的空单元格也算）：请减少每页行数");
  used_ += cells;
}

json::Json write_table_data(const TableData& table) { return json::encode(table); }

json::Json table_data_raw_json(const TableData& table) {
  std::string out = "{\"headers\":[";
  for (std::size_t i = 0; i < table.headers.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, table.headers[i]);
  }
  out += "],\"rows\":[";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    out += r ? ",[" : "[";
    const Row& row = table.rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out.push_back(',');
      if (row[i]) json::write_string(out, *row[i]);
      else out += "null";
    }
    out.push_back(']');
  }
  out.push_back(']');
  auto number = [&](const char* key, const std::optional<std::uint64_t>& value) {
    if (value) out += std::string(",\"") + key + "\":" + std::to_string(*value);
  };
  number("totalRows", table.total_rows);
  number("offset", table.offset);
  number("limit", table.limit);
  if (table.has_more) out += *table.has_more ? ",\"hasMore\":true" : ",\"hasMore\":false";
  out.push_back('}');
  return json::raw_json(out);
}

TableData table_data_from_json_value(const json::Json& value) {
  return json::decode<TableData>(value);
}

}  // namespace halcyra::tables
