#include "features/tables/table_data.hpp"

#include <limits>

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

json::Json write_table_data(const TableData& table) { return json::encode(table); }

TableData table_data_from_json_value(const json::Json& value) {
  return json::decode<TableData>(value);
}

}  // namespace halcyra::tables
