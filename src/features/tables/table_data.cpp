#include "features/tables/table_data.hpp"

#include <limits>
#include <utility>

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

void take_page(TableData& table, std::vector<Row> all_rows, const Pager& pager) {
  const std::uint64_t total = all_rows.size();
  table.rows.clear();
  if (pager.offset() < total) {
    const std::uint64_t count = std::min<std::uint64_t>(pager.limit(), total - pager.offset());
    auto first = all_rows.begin() + static_cast<std::ptrdiff_t>(pager.offset());
    table.rows.assign(std::make_move_iterator(first),
                      std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  }
  pager.finish(table, total);
}

json::Json write_table_data(const TableData& table) { return json::encode(table); }

TableData table_data_from_json_value(const json::Json& value) {
  return json::decode<TableData>(value);
}

}  // namespace halcyra::tables
