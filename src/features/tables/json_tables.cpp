#include "features/tables/json_tables.hpp"

#include <algorithm>
#include <unordered_map>

#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

using json::Json;

Cell json_cell_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_string()) return value.get_ref<const std::string&>();
  return json::dump(value);
}

namespace {

void flatten(const Json& value, const std::string& key,
             const std::function<void(const std::string&, const Cell&)>& pair) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      flatten(it.value(), key.empty() ? it.key() : key + "." + it.key(), pair);
    return;
  }
  pair(key, json_cell_text(value));  // an array's cell is its compact text, as json_cell_text
}

// The records of a value that is no ready table.
template <class Visit>
void for_each_record(const Json& root, Visit visit) {
  if (root.is_array()) {
    for (const Json& record : root) visit(record);
  } else {
    visit(root);
  }
}

}  // namespace

void flatten_json_record(const Json& record,
                         const std::function<void(const std::string&, const Cell&)>& pair) {
  flatten(record, "", pair);
}

TableData table_data_from_json(std::string_view text, const Pager& pager) {
  Json root;
  try {
    root = json::parse(text);
  } catch (const json::ParseError& e) {
    throw util::Error(std::string("JSON 解析失败: ") + e.what());
  }
  TableData table;
  const Json* headers = root.is_object() ? json::find_member(root, "headers") : nullptr;
  const Json* rows = root.is_object() ? json::find_member(root, "rows") : nullptr;
  if (headers && rows && headers->is_array() && rows->is_array()) {
    for (const Json& h : *headers)
      table.headers.push_back(h.is_string() ? h.get_ref<const std::string&>() : std::string());
    std::uint64_t index = 0;
    PageCells cells;
    for (const Json& element : *rows) {
      if (pager.takes(index)) {
        Row row;
        cells.take(element.is_array() ? std::max<std::size_t>(element.size(), 1) : 1);
        if (element.is_array()) {
          for (const Json& cell : element) row.push_back(json_cell_text(cell));
        } else {
          row.push_back(json::dump(element));
        }
        table.rows.push_back(std::move(row));
      }
      ++index;
    }
    pager.finish(table, index);
    return table;
  }

  // Records: the columns are every key met, in order of first meeting. Each row of the page
  // holds a cell for every column, so the columns are bounded (refused naming their count)
  // and the page's cells counted, before any row is padded.
  json::SeededStringMap<std::size_t> column;
  std::uint64_t count = 0;
  for_each_record(root, [&](const Json& record) {
    flatten_json_record(record, [&](const std::string& key, const Cell&) {
      if (column.emplace(key, table.headers.size()).second) table.headers.push_back(key);
    });
    ++count;
  });
  if (table.headers.size() > kMaxTextTableColumns) refuse_columns(table.headers.size());
  const std::uint64_t width = std::max<std::size_t>(table.headers.size(), 1);
  PageCells cells;
  std::uint64_t index = 0;
  for_each_record(root, [&](const Json& record) {
    if (pager.takes(index)) {
      cells.take(width);
      Row row(table.headers.size());
      flatten_json_record(
          record, [&](const std::string& key, const Cell& cell) { row[column[key]] = cell; });
      table.rows.push_back(std::move(row));
    }
    ++index;
  });
  pager.finish(table, count);
  return table;
}

namespace {

// Stores text under the path of pieces; a piece that holds a value other than an object on
// the way drops it.
void set_nested(Json& object, const std::vector<std::string_view>& path, std::size_t at,
                const std::string& text) {
  const std::string key(path[at]);
  if (at + 1 == path.size()) {
    object[key] = text;  // an existing member keeps its place
    return;
  }
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(key, Json::object()).first;
  if (!it->is_object()) return;
  set_nested(*it, path, at + 1, text);
}

}  // namespace

Json table_rows_to_json(const TableData& table) {
  // Each header's key path, computed once.
  std::vector<std::vector<std::string_view>> paths;
  paths.reserve(table.headers.size());
  for (const std::string& header : table.headers) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : util::split(header, '.'))
      if (!piece.empty()) pieces.push_back(piece);
    paths.push_back(std::move(pieces));
  }
  Json out = Json::array();
  for (const Row& row : table.rows) {
    Json object = Json::object();
    for (std::size_t i = 0; i < paths.size() && i < row.size(); ++i) {
      if (!row[i] || paths[i].empty()) continue;
      set_nested(object, paths[i], 0, *row[i]);
    }
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace halcyra::tables
