// Databases, tables and objects, table columns and the table preview.
#include <algorithm>
#include <cmath>
#include <functional>
#include <stop_token>

#include <hiredis/hiredis.h>

#include "features/db_client/reply.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/work.hpp"
#include "util/error.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client {

namespace {

constexpr std::uint64_t kRedisKeyLimit = 5000;

bool known_type(const std::string& type) {
  return type == "mysql" || type == "postgresql" || type == "sqlite" || type == "redis";
}

json::Json resolve(DbClientContext& context, std::int64_t id) {
  return db_client_resolve_password(context.secrets, context.credentials, id);
}

// A catalogue read's connection, cut at once when its caller goes (the read waiting on the
// server fails), whatever the server sends meanwhile, and its statement ended at the server;
// the connect ends so too.
template <typename Connection>
class CallerBound {
 public:
  using Handle = typename Connection::pointer;
  CallerBound(Connection connection, std::stop_token gone, void (*cut)(Handle),
              ServerCancel cancel = {})
      : connection_(std::move(connection)),
        cut_(std::move(gone), [this, cut] { cut(connection_.get()); }, std::move(cancel)) {}
  Handle get() const { return connection_.get(); }

 private:
  Connection connection_;
  CallerGoneCut cut_;
};

ConnectLimit caller_limit(const DbClientContext& context) { return {context.caller_gone, {}}; }

// The statement's cancel, for a caller's leaving and for a read given up at a limit.
template <typename... Args>
ServerCancel cancel_for(const DbClientContext&, Args&&... args) {
  return ServerCancel::of(std::forward<Args>(args)...);
}

CallerBound<MysqlConnection> open_mysql(DbClientContext& context, std::int64_t id,
                                        const std::optional<std::string>& database) {
  const MysqlConnectParams params = mysql_connect_options(resolve(context, id));
  MysqlConnection connection = mysql_connect(params, database, caller_limit(context));
  ServerCancel cancel = cancel_for(context, connection.get(), params);
  return {std::move(connection), context.caller_gone, mysql_interrupt, std::move(cancel)};
}

CallerBound<PostgresConnection> open_postgres(DbClientContext& context, std::int64_t id,
                                              const std::optional<std::string>& database) {
  PostgresConnection connection = postgres_connect(postgres_connect_params(resolve(context, id)),
                                                   database, caller_limit(context));
  ServerCancel cancel = cancel_for(context, connection.get());
  return {std::move(connection), context.caller_gone, postgres_interrupt, std::move(cancel)};
}

CallerBound<RedisConnection> open_redis(DbClientContext& context, std::int64_t id, bool select,
                                        std::uint8_t index) {
  return {redis_connect(redis_connect_params(resolve(context, id)), select, index,
                        caller_limit(context)),
          context.caller_gone, redis_interrupt};
}

// The index comes first: a bad name fails before any password is asked for.
CallerBound<RedisConnection> open_redis_database(DbClientContext& context, std::int64_t id,
                                                 const std::string& db_name) {
  std::uint8_t index = redis_db_index(db_name);
  return open_redis(context, id, true, index);
}

json::Json name_entries(const RowSet& set, const char* key) {
  json::Json out = json::Json::array();
  for (const auto& row : set.rows_json()) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) continue;
    json::Json entry = json::Json::object();
    entry["name"] = *it;
    out.push_back(std::move(entry));
  }
  return out;
}

json::Json key_entries(const std::vector<std::string>& keys, bool with_type) {
  json::Json out = json::Json::array();
  for (const auto& key : keys) {
    json::Json entry = json::Json::object();
    entry["name"] = key;
    if (with_type) entry["type"] = "table";
    out.push_back(std::move(entry));
  }
  return out;
}

bool truthy_integer(const json::Json& value) {
  if (value.is_number_integer())
    return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                      : value.get<std::int64_t>() != 0;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The server writes a flag's number without a "+"; a text with one is no number here.
  if (!text.empty() && text.front() == '+') return false;
  auto parsed = util::parse_decimal_int64(text);
  return parsed && *parsed != 0;
}

std::vector<std::string> redis_text_list(const redisReply* reply) {
  std::vector<std::string> out;
  if (reply->type != REDIS_REPLY_ARRAY) throw util::Error("not a list");
  for (size_t i = 0; i < reply->elements; ++i) out.push_back(redis_reply_text(reply->element[i]));
  return out;
}

json::Json cells_row(json::Json key, json::Json value, std::int64_t ttl) {
  json::Json row = json::Json::object();
  row["key"] = std::move(key);
  row["value"] = std::move(value);
  row["ttl"] = ttl;
  return row;
}

const redisReply* scan_page(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[1]->type != REDIS_REPLY_ARRAY)
    throw util::Error("Response was of incompatible type: expected a cursor and a list");
  return reply->element[1];
}

json::Json text_of(const redisReply* element) {
  return bytes_to_json_text(element->type == REDIS_REPLY_NIL
                                ? std::string()
                                : std::string(element->str ? element->str : "", element->len));
}

json::Json redis_preview(redisContext* c, const std::string& key, std::int64_t n) {
  std::string type = redis_reply_text(redis_command(c, {"TYPE", key}).get());
  auto ttl_reply = redis_command(c, {"TTL", key});
  if (ttl_reply->type != REDIS_REPLY_INTEGER)
    throw util::Error("Response was of incompatible type: expected an integer");
  std::int64_t ttl = ttl_reply->integer;
  json::Json rows = json::Json::array();
  std::string count = std::to_string(n);
  std::string last = std::to_string(n - 1);
  if (type == "string") {
    auto reply = redis_command(c, {"GET", key});
    rows.push_back(cells_row(key, text_of(reply.get()), ttl));
  } else if (type == "hash") {
    auto reply = redis_command(c, {"HSCAN", key, "0", "COUNT", count});
    const redisReply* pairs = scan_page(reply.get());
    for (size_t i = 0; i + 1 < pairs->elements; i += 2)
      rows.push_back(cells_row(text_of(pairs->element[i]), text_of(pairs->element[i + 1]), ttl));
  } else if (type == "list") {
    auto reply = redis_command(c, {"LRANGE", key, "0", last});
    for (size_t i = 0; i < reply->elements; ++i)
      rows.push_back(cells_row(static_cast<std::int64_t>(i), text_of(reply->element[i]), ttl));
  } else if (type == "set") {
    auto reply = redis_command(c, {"SSCAN", key, "0", "COUNT", count});
    const redisReply* members = scan_page(reply.get());
    for (size_t i = 0; i < members->elements; ++i)
      rows.push_back(cells_row(text_of(members->element[i]), text_of(members->element[i]), ttl));
  } else if (type == "zset") {
    auto reply = redis_command(c, {"ZRANGE", key, "0", last, "WITHSCORES"});
    for (size_t i = 0; i + 1 < reply->elements; i += 2) {
      std::string score = redis_reply_text(reply->element[i + 1]);
      double value = util::parse_double(score, util::BeyondRange::round).value_or(0);
      rows.push_back(cells_row(text_of(reply->element[i]), double_to_json(value), ttl));
    }
  } else if (type == "stream") {
    auto reply = redis_command(c, {"XRANGE", key, "-", "+", "COUNT", count});
    json::Json value = redis_value_to_json(reply.get());
    if (value.is_array()) {
      std::int64_t i = 0;
      for (auto& element : value) rows.push_back(cells_row(i++, std::move(element), ttl));
    } else {
      rows.push_back(cells_row(key, std::move(value), ttl));
    }
  } else if (type == "none") {
    throw util::Error("Redis 键不存在：" + key);
  } else {
    throw util::Error("暂不支持预览 Redis 类型：" + type);
  }
  json::Json data = json::Json::object();
  data["columns"] = json::Json::array({"key", "value", "ttl"});
  data["rows"] = std::move(rows);
  return data;
}

json::Json rowset_data(RowSet&& set) {
  json::Json data = json::Json::object();
  data["columns"] = set.columns_json();
  data["rows"] = set.take_rows();
  return data;
}

}  // namespace

json::Json db_get_databases(DbClientContext& context, std::int64_t id) {
  ConnectionSummary summary = read_summary(context, id);
  const std::string& type = summary.type;
  if (!known_type(type)) return db_client_error_reply(unsupported_type_text(type));
  json::Json list = json::Json::array();
  auto first_texts = [&](const RowSet& set, const char* key) {
    for (const auto& row : set.rows_json()) {
      const json::Json* value = nullptr;
      if (key) {
        auto it = row.find(key);
        if (it != row.end()) value = &*it;
      } else if (!row.empty()) {
        value = &*row.begin();
      }
      if (value && value->is_string()) list.push_back(*value);
    }
  };
  if (type == "mysql") {
    auto c = open_mysql(context, id, std::nullopt);
    first_texts(mysql_rows_to_json(c.get(), "SHOW DATABASES"), nullptr);
  } else if (type == "postgresql") {
    auto c = open_postgres(context, id, std::nullopt);
    first_texts(postgres_rows_to_json(c.get(),
                                      "SELECT datname FROM pg_database WHERE datallowconn AND NOT "
                                      "datistemplate ORDER BY datname"),
                "datname");
  } else if (type == "sqlite") {
    list.push_back(summary.name);
  } else {
    auto c = open_redis(context, id, false, 0);
    std::uint64_t count = 16;
    try {
      auto texts = redis_text_list(redis_command(c.get(), {"CONFIG", "GET", "databases"}).get());
      if (texts.size() >= 2) {
        if (auto value = util::parse_decimal_uint64(texts[1], UINT64_MAX))
          count = std::clamp<std::uint64_t>(*value, 1, 256);
      }
    } catch (const util::Error&) {
      // A server that refuses CONFIG lists the usual sixteen.
    }
    for (std::uint64_t i = 0; i < count; ++i) list.push_back("db" + std::to_string(i));
  }
  return db_client_ok_reply(std::move(list));
}

json::Json db_get_tables(DbClientContext& context, std::int64_t id, const std::string& db_name) {
  ConnectionSummary summary = read_summary(context, id);
  const std::string& type = summary.type;
  if (!known_type(type)) return db_client_error_reply(unsupported_type_text(type));
  if (type == "mysql") {
    auto c = open_mysql(context, id, db_name);
    auto set = mysql_rows_to_json(
        c.get(), "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = " +
                     quote_sql_string_literal(db_name, true) +
                     " AND table_type = 'BASE TABLE' ORDER BY table_name");
    return db_client_ok_reply(name_entries(set, "name"));
  }
  if (type == "postgresql") {
    auto c = open_postgres(context, id, db_name);
    auto set = postgres_rows_to_json(
        c.get(),
        "SELECT schemaname AS schema, tablename AS name FROM pg_catalog.pg_tables WHERE "
        "schemaname NOT IN ('pg_catalog', 'information_schema') AND schemaname NOT LIKE "
        "'pg_toast%' ORDER BY schemaname, tablename");
    return db_client_ok_reply(set.rows_json());
  }
  if (type == "sqlite") {
    auto c = sqlite_open_read_only(sqlite_check_file(summary.host.value_or("")));
    auto set = sqlite_rows_to_json(c,
                                   "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                   "name NOT LIKE 'sqlite_%' ORDER BY name");
    return db_client_ok_reply(name_entries(set, "name"));
  }
  auto c = open_redis_database(context, id, db_name);
  return db_client_ok_reply(key_entries(redis_scan_keys(c.get(), kRedisKeyLimit), false));
}

json::Json db_get_db_objects(DbClientContext& context, const std::optional<std::string>& type,
                             std::int64_t id, const std::string& db_name) {
  if (type == std::optional<std::string>("postgresql")) {
    auto c = open_postgres(context, id, db_name);
    return db_client_ok_reply(
        postgres_rows_to_json(
            c.get(),
            "SELECT n.nspname AS schema, c.relname AS name, CASE c.relkind WHEN 'r' THEN 'table' "
            "WHEN 'p' THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'view' END AS type "
            "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
            "AND n.nspname NOT LIKE 'pg_toast%' AND c.relkind IN ('r', 'p', 'v', 'm') "
            "UNION ALL SELECT n.nspname AS schema, p.proname AS name, 'function' AS type "
            "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
            "AND n.nspname NOT LIKE 'pg_toast%' ORDER BY type, schema, name")
            .rows_json());
  }
  if (type == std::optional<std::string>("mysql")) {
    auto c = open_mysql(context, id, db_name);
    std::string schema = quote_sql_string_literal(db_name, true);
    return db_client_ok_reply(
        mysql_rows_to_json(
            c.get(),
            "SELECT table_schema AS `schema`, table_name AS name, CASE WHEN table_type = 'VIEW' "
            "THEN 'view' ELSE 'table' END AS type FROM information_schema.tables WHERE "
            "table_schema = " +
                schema +
                " UNION ALL SELECT routine_schema, routine_name, CASE WHEN routine_type = "
                "'PROCEDURE' THEN 'procedure' ELSE 'function' END FROM "
                "information_schema.routines WHERE routine_schema = " +
                schema +
                " UNION ALL SELECT event_schema, event_name, 'event' FROM "
                "information_schema.events WHERE event_schema = " +
                schema + " ORDER BY type, name")
            .rows_json());
  }
  if (type == std::optional<std::string>("redis")) {
    auto c = open_redis_database(context, id, db_name);
    return db_client_ok_reply(key_entries(redis_scan_keys(c.get(), kRedisKeyLimit), true));
  }
  json::Json tables = db_get_tables(context, id, db_name);
  if (tables.value("success", json::Json()) != json::Json(true)) return tables;
  json::Json entries = json::Json::array();
  const json::Json* data = json::find_member(tables, "data");
  if (data && data->is_array()) {
    for (const auto& element : *data) {
      const json::Json* name = element.is_string()   ? &element
                               : element.is_object() ? json::find_member(element, "name")
                                                     : nullptr;
      if (!name || !name->is_string()) continue;
      json::Json entry = json::Json::object();
      entry["name"] = *name;
      entry["type"] = "table";
      entries.push_back(std::move(entry));
    }
  }
  return db_client_ok_reply(std::move(entries));
}

json::Json mysql_column_entry_from_row(json::Json row) {
  for (const char* key : {"nullable", "pk"})
    if (row.contains(key)) row[key] = truthy_integer(row[key]);
  return row;
}

json::Json postgres_column_entry_from_row(json::Json row) {
  for (const char* key : {"nullable", "pk"})
    if (row.contains(key)) row[key] = row[key] == json::Json("true") || row[key] == json::Json("t");
  for (const char* key : {"maxLength", "numericPrecision", "numericScale", "datetimePrecision"}) {
    if (!row.contains(key) || !row[key].is_string()) continue;
    if (auto value = util::parse_decimal_int64(row[key].get<std::string>())) row[key] = *value;
  }
  return row;
}

json::Json sqlite_column_entry_from_row(const json::Json& row) {
  auto member = [&](const char* key) {
    const json::Json* value = json::find_member(row, key);
    return value ? *value : json::Json(nullptr);
  };
  auto nonzero = [&](const char* key) {
    json::Json value = member(key);
    return value.is_number_integer() && value.get<std::int64_t>() != 0;
  };
  json::Json entry = json::Json::object();
  entry["name"] = member("name");
  entry["type"] = member("type");
  entry["nullable"] = !nonzero("notnull");
  entry["default"] = member("dflt_value");
  entry["pk"] = nonzero("pk");
  // PRAGMA table_xinfo's `hidden`: 2 a virtual generated column, 3 a stored one, 1 a virtual
  // table's hidden column. Said beside the five keys, which an ordinary column keeps alone.
  json::Json hidden = member("hidden");
  if (hidden.is_number_integer()) {
    const std::int64_t kind = hidden.get<std::int64_t>();
    if (kind == 2 || kind == 3) entry["generated"] = kind == 3 ? "stored" : "virtual";
    if (kind == 1) entry["hidden"] = true;
  }
  return entry;
}

json::Json db_table_columns(DbClientContext& context, std::int64_t id, const std::string& db_name,
                            const std::string& table_name,
                            const std::optional<std::string>& schema) {
  ConnectionSummary summary = read_summary(context, id);
  const std::string& type = summary.type;
  if (!known_type(type)) return db_client_error_reply(unsupported_type_text(type));
  json::Json entries = json::Json::array();
  if (type == "postgresql") {
    auto c = open_postgres(context, id, db_name);
    auto set = postgres_rows_to_json(
        c.get(),
        "SELECT c.column_name AS name, c.data_type AS type, (c.is_nullable = 'YES')::text AS "
        "nullable, c.column_default AS \"default\", EXISTS (SELECT 1 FROM "
        "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu "
        "ON tc.constraint_name = kcu.constraint_name AND tc.table_schema = kcu.table_schema "
        "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema AND "
        "tc.table_name = c.table_name AND kcu.column_name = c.column_name)::text AS pk, "
        "c.character_maximum_length AS \"maxLength\", c.numeric_precision AS "
        "\"numericPrecision\", c.numeric_scale AS \"numericScale\", c.datetime_precision AS "
        "\"datetimePrecision\" FROM information_schema.columns c WHERE c.table_schema = " +
            quote_sql_string_literal(schema.value_or("public"), false) + " AND c.table_name = " +
            quote_sql_string_literal(table_name, false) + " ORDER BY c.ordinal_position");
    for (auto& row : set.rows_json())
      entries.push_back(postgres_column_entry_from_row(std::move(row)));
  } else if (type == "mysql") {
    auto c = open_mysql(context, id, db_name);
    auto set = mysql_rows_to_json(
        c.get(),
        "SELECT column_name AS name, column_type AS type, (is_nullable = 'YES') AS nullable, "
        "column_default AS `default`, (column_key = 'PRI') AS pk, character_maximum_length AS "
        "maxLength, numeric_precision AS numericPrecision, numeric_scale AS numericScale, "
        "datetime_precision AS datetimePrecision, column_comment AS comment FROM "
        "information_schema.columns WHERE table_schema = " +
            quote_sql_string_literal(db_name, true) + " AND table_name = " +
            quote_sql_string_literal(table_name, true) + " ORDER BY ordinal_position");
    for (auto& row : set.rows_json())
      entries.push_back(mysql_column_entry_from_row(std::move(row)));
  } else if (type == "sqlite") {
    auto c = sqlite_open_read_only(sqlite_check_file(summary.host.value_or("")));
    auto set = sqlite_rows_to_json(
        c, "PRAGMA table_xinfo(" + quote_double_quoted_identifier(table_name) + ")");
    for (const auto& row : set.rows_json()) entries.push_back(sqlite_column_entry_from_row(row));
  } else {
    auto fixed = [&](const char* name, const char* kind, bool nullable, json::Json def, bool pk) {
      json::Json e = json::Json::object();
      e["name"] = name;
      e["type"] = kind;
      e["nullable"] = nullable;
      e["default"] = std::move(def);
      e["pk"] = pk;
      entries.push_back(std::move(e));
    };
    fixed("key", "string", false, nullptr, true);
    fixed("value", "any", true, nullptr, false);
    fixed("ttl", "number", false, -1, false);
  }
  return db_client_ok_reply(std::move(entries));
}

json::Json db_table_preview(DbClientContext& context, std::int64_t id, const std::string& db_name,
                            const std::string& table_name, std::optional<std::int64_t> limit,
                            const std::optional<std::string>& schema) {
  ConnectionSummary summary = read_summary(context, id);
  const std::string& type = summary.type;
  if (!known_type(type)) throw util::Error(unsupported_type_text(type));
  std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 1000) : 100;
  std::string limit_clause = " LIMIT " + std::to_string(n);
  if (type == "postgresql") {
    auto c = open_postgres(context, id, db_name);
    return db_client_ok_reply(rowset_data(postgres_rows_to_json(
        c.get(), "SELECT * FROM " + pg_qualified_name(schema.value_or("public"), table_name) +
                     limit_clause)));
  }
  if (type == "mysql") {
    auto c = open_mysql(context, id, db_name);
    return db_client_ok_reply(rowset_data(mysql_rows_to_json(
        c.get(), "SELECT * FROM " + quote_mysql_identifier(table_name) + limit_clause)));
  }
  if (type == "sqlite") {
    auto c = sqlite_open_read_only(sqlite_check_file(summary.host.value_or("")));
    return db_client_ok_reply(rowset_data(sqlite_rows_to_json(
        c, "SELECT * FROM " + quote_double_quoted_identifier(table_name) + limit_clause)));
  }
  auto c = open_redis_database(context, id, db_name);
  return db_client_ok_reply(redis_preview(c.get(), table_name, n));
}

}  // namespace halcyra::db_client
