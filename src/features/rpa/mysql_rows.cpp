#include "features/rpa/mysql_rows.hpp"

#include <cmath>
#include <cstdio>

#include "features/db_client/servers.hpp"
#include "features/db_client/values.hpp"

namespace halcyra::rpa {

namespace {

std::string two(unsigned value) {
  char out[16];
  std::snprintf(out, sizeof out, "%02u", value);
  return out;
}

std::string micros(unsigned long value) {
  if (value == 0) return "";
  char out[24];
  std::snprintf(out, sizeof out, ".%06lu", value);
  return out;
}

std::string date_time_text(const MysqlDateTime& t) {
  char date[32];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", t.year, t.month, t.day);
  std::string out = date;
  if (t.hour == 0 && t.minute == 0 && t.second == 0 && t.microsecond == 0) return out;
  out += ' ' + two(t.hour) + ':' + two(t.minute) + ':' + two(t.second);
  return out + micros(t.microsecond);
}

std::string duration_text(const MysqlDuration& d) {
  std::uint64_t hours = std::uint64_t{d.days} * 24 + d.hours;
  char head[32];
  std::snprintf(head, sizeof head, "%s%03llu", d.negative ? "-" : "",
                static_cast<unsigned long long>(hours));
  return head + (':' + two(d.minutes)) + ':' + two(d.seconds) + micros(d.microsecond);
}

}  // namespace

json::Json rpa_float_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (std::trunc(value) == value && std::fabs(value) < 9e15)
    return static_cast<std::int64_t>(value);
  return value;
}

json::Json mysql_value_to_json(MysqlValue&& value) {
  struct Visit {
    json::Json operator()(MysqlNull) const { return nullptr; }
    json::Json operator()(std::string& bytes) const { return db_client::text_to_json(bytes); }
    json::Json operator()(std::int64_t v) const { return v; }
    json::Json operator()(std::uint64_t v) const { return v; }
    json::Json operator()(float v) const { return rpa_float_to_json(static_cast<double>(v)); }
    json::Json operator()(double v) const { return rpa_float_to_json(v); }
    json::Json operator()(const MysqlDateTime& t) const { return date_time_text(t); }
    json::Json operator()(const MysqlDuration& d) const { return duration_text(d); }
  };
  return std::visit(Visit{}, value);
}

json::Json mysql_row_to_json_object(const std::vector<std::string>& columns,
                                    std::vector<MysqlValue>&& row) {
  json::Json object = json::Json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    json::Json cell = i < row.size() ? mysql_value_to_json(std::move(row[i])) : json::Json();
    // The ordered object keeps a replaced member in its first place.
    object[db_client::text_to_json(columns[i]).get<std::string>()] = std::move(cell);
  }
  return object;
}

std::vector<json::Json> mysql_rows_to_json(MysqlResultRows&& rows) {
  std::vector<json::Json> out;
  out.reserve(rows.rows.size());
  for (auto& row : rows.rows) {
    out.push_back(mysql_row_to_json_object(rows.columns, std::move(row)));
    row = {};
  }
  rows.rows.clear();
  return out;
}

MysqlResultRows mysql_text_query_rows(st_mysql* connection, const std::string& sql) {
  MysqlResultRows result;
  db_client::mysql_run_text_query(
      connection, sql,
      {.columns = [&](std::vector<std::string> columns) { result.columns = std::move(columns); },
       .row =
           [&](const char* const* cells, const unsigned long* lengths) {
             std::vector<MysqlValue> row;
             row.reserve(result.columns.size());
             for (std::size_t i = 0; i < result.columns.size(); ++i)
               if (cells[i])
                 row.emplace_back(std::string(cells[i], lengths[i]));
               else
                 row.emplace_back(MysqlNull{});
             result.rows.push_back(std::move(row));
           },
       .changed = nullptr});
  return result;
}

}  // namespace halcyra::rpa
