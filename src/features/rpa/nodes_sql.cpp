// The SQL and Redis family: one statement against a SQLite file, a MySQL or PostgreSQL server,
// or one command on a Redis key. Each node opens its own connection on the blocking pool,
// uses it once and closes it; the connections are the database client area's. The node's token
// ends a statement still running: SQLite is interrupted, a PostgreSQL statement cancelled on the
// server, a MySQL or Redis socket shut down. The connect is the node's work too: bounded by the
// node's remaining time and ended by its token, handshake and login included. MySQL and Redis
// addresses are URLs read here; a PostgreSQL connection text is libpq's own to read.
#include "features/rpa/nodes_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>

#include "app/out_of_memory.hpp"
#include "db/connection.hpp"
#include "features/db_client/servers.hpp"
#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "json/last_value_wins.hpp"
#include "util/error.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Json sqlite_cell(sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
      return rpa_float_to_json(sqlite3_column_double(statement, i));
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      return util::to_valid_utf8(
          std::string_view(text ? text : "", sqlite3_column_bytes(statement, i)));
    }
    case SQLITE_BLOB:
      return "<" + std::to_string(sqlite3_column_bytes(statement, i)) + " 字节二进制>";
    default:
      return nullptr;
  }
}

// A raised node token interrupts the statement; the interruption checked before the statement
// starts covers a token raised while the file was being opened.
Json sqlite_step(const std::string& path, const std::string& sql, bool is_query,
                 std::stop_token stop) {
  db::Connection connection;
  try {
    // SQLite opens by name and reads without a limit: a pipe would hold the worker past any
    // interrupt, a device would be read as a database.
    util::refuse_special_file(path);
    connection = db::Connection::open(path);
  } catch (const std::exception& e) {
    throw util::Error(std::string("打开 SQLite 失败：") + app::failure_text(e));
  }
  sqlite3* db = connection.handle();
  std::stop_callback interrupt(stop, [db] { sqlite3_interrupt(db); });
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  if (!is_query) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string cause = message ? message : sqlite_error(db);
      sqlite3_free(message);
      throw util::Error("SQL 执行失败：" + cause);
    }
    return static_cast<std::int64_t>(sqlite3_changes(db));
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    throw util::Error("SQL 不合法：" + sqlite_error(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (!statement) throw util::Error("SQL 不合法：没有语句");
  if (sqlite3_bind_parameter_count(raw) > 0)
    throw util::Error("查询失败：语句含有 " + std::to_string(sqlite3_bind_parameter_count(raw)) +
                      " 个参数，节点不绑定参数");
  int columns = sqlite3_column_count(raw);
  std::vector<std::string> names;
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(raw, i);
    names.push_back(util::to_valid_utf8(name ? name : ""));
  }
  Json rows = Json::array();
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw util::Error("读取结果失败：" + sqlite_error(db));
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[names[static_cast<std::size_t>(i)]] = sqlite_cell(raw, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The user, password, host, port and database of a server URL; percent escapes in the user
// and password decoded.
struct ServerUrl {
  std::string user, host;
  std::optional<std::string> password, database;
  std::optional<std::uint16_t> port;
  std::optional<std::string> query;
};

std::string percent_decoded(std::string_view text) { return util::percent_decode(text); }

ServerUrl parse_server_url(const std::string& text,
                           std::initializer_list<std::string_view> schemes) {
  util::Url url;
  try {
    url = util::parse_url(util::trim_unicode(text));
  } catch (const std::exception& e) {
    throw util::Error(app::failure_text(e));
  }
  if (std::find(schemes.begin(), schemes.end(), url.scheme) == schemes.end())
    throw util::Error("unsupported scheme " + url.scheme);
  if (!url.host || url.host->empty()) throw util::Error("the address has no host");
  ServerUrl out;
  out.user = percent_decoded(url.username);
  if (!url.password.empty()) out.password = percent_decoded(url.password);
  out.host = *url.host;
  if (out.host.size() > 2 && out.host.front() == '[')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = url.port;
  if (!url.path.empty() && !url.path.front().empty())
    out.database = percent_decoded(url.path.front());
  out.query = url.query;
  return out;
}

// A query parameter's value, undecoded.
std::optional<std::string> query_value(const std::optional<std::string>& query,
                                       std::string_view key) {
  if (!query) return std::nullopt;
  for (std::string_view pair : util::split(*query, '&')) {
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

Json mysql_step(const std::string& connection_text, const std::string& sql, bool is_query,
                std::stop_token stop, Deadline deadline) {
  db_client::MysqlConnectParams params;
  std::optional<std::string> database;
  try {
    ServerUrl url = parse_server_url(connection_text, {"mysql", "mariadb"});
    params.host = url.host;
    params.username = url.user;
    params.password = url.password;
    params.port = url.port.value_or(3306);
    params.ssl_mode = query_value(url.query, "ssl-mode").value_or("disabled");
    database = url.database;
  } catch (const util::Error& e) {
    throw util::Error(std::string("MySQL 地址不合法：") + e.what());
  }
  db_client::MysqlConnection connection;
  try {
    connection = db_client::mysql_connect(params, database, {stop, deadline});
  } catch (const util::Error& e) {
    throw util::Error(std::string("MySQL 连接失败：") + e.what());
  }
  // The raised token shuts the socket, which frees this thread at once; the statement is then
  // ended at the server too.
  db_client::CallerGoneCut interrupt(
      stop, [raw = connection.get()] { db_client::mysql_interrupt(raw); },
      db_client::ServerCancel::of(connection.get(), params));
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  if (is_query) {
    try {
      return Json(mysql_rows_to_json(mysql_text_query_rows(connection.get(), sql)));
    } catch (const util::Error& e) {
      throw util::Error(std::string("查询失败：") + e.what());
    }
  }
  std::uint64_t affected = 0;
  db_client::MysqlResultSink sink;
  sink.columns = [](std::vector<std::string>) {};
  sink.row = [](const char* const*, const unsigned long*) {};
  sink.changed = [&](std::uint64_t rows, std::uint64_t) { affected = rows; };
  try {
    db_client::mysql_run_text_query(connection.get(), sql, sink);
  } catch (const util::Error& e) {
    throw util::Error(std::string("SQL 执行失败：") + e.what());
  }
  return static_cast<std::int64_t>(affected);
}

// Trailing semicolons come off, stopping at anything else (a blank included).
std::string without_trailing_semicolons(std::string sql) {
  while (!sql.empty() && sql.back() == ';') sql.pop_back();
  return sql;
}

// The connection text is libpq's to read (keyword/value or URI, its parameters and defaults).
Json postgres_step(const std::string& connection_text, const std::string& sql, bool is_query,
                   std::stop_token stop, Deadline deadline) {
  db_client::PostgresConnection connection;
  try {
    connection = db_client::postgres_connect_text(connection_text, {stop, deadline});
  } catch (const util::Error& e) {
    throw util::Error(std::string("PostgreSQL 连接失败：") + e.what());
  }
  // Cancelled at the server, which fails the read as the statement ends (within the cancel's
  // own limit: a server that never hears of it holds the node to its deadline).
  const db_client::ServerCancel canceller = db_client::ServerCancel::of(connection.get());
  std::stop_callback cancel(stop, [&canceller] { canceller.cancel(); });
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  std::string statement = without_trailing_semicolons(sql);
  if (is_query) {
    // The server's own row-to-JSON conversion gives each value its type.
    std::string wrapped = "SELECT COALESCE(json_agg(halcyra_row), '[]'::json)::text FROM (" +
                          statement + "\n) AS halcyra_row";
    db_client::RowSet rows;
    try {
      rows = db_client::postgres_rows_to_json(connection.get(), wrapped);
    } catch (const util::Error& e) {
      if (canceller.statement_left_running()) canceller.cancel();  // given up at the read limit
      throw util::Error(std::string("查询失败：") + e.what());
    }
    try {
      Json result = json::parse(rows.rows_text.joined());
      if (!result.is_array() || result.size() != 1 || !result[0].is_object() || result[0].empty())
        throw util::Error("no result row");
      // Columns of one name (a join's two ids) stand in a row's JSON text twice: the later
      // column's value replaces the earlier one's and keeps its place.
      const Json& cell = result[0].begin().value();
      return json::parse_last_value_wins(cell.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      throw util::Error(std::string("结果解析失败：") + app::failure_text(e));
    }
  }
  try {
    return static_cast<std::int64_t>(
        db_client::postgres_rows_to_json(connection.get(), statement).completion_count);
  } catch (const util::Error& e) {
    // Given up at the read limit, the statement would still commit: ended at the server.
    if (canceller.statement_left_running()) canceller.cancel();
    throw util::Error(std::string("SQL 执行失败：") + e.what());
  }
}

struct RedisJob {
  std::string connection, kind, key, value, field;
};

Json redis_step(const RedisJob& job, std::stop_token stop, Deadline deadline) {
  db_client::RedisConnectParams params;
  std::uint8_t index = 0;
  bool select = false;
  try {
    ServerUrl url = parse_server_url(job.connection, {"redis"});
    params.host = url.host;
    if (!url.user.empty()) params.username = url.user;
    params.password = url.password;
    params.port = url.port.value_or(6379);
    if (url.database) {
      index = db_client::redis_db_index(*url.database);
      select = true;
    }
  } catch (const std::exception& e) {
    throw util::Error(std::string("Redis 地址不合法：") + app::failure_text(e));
  }
  db_client::RedisConnection connection;
  try {
    connection = db_client::redis_connect(params, select, index, {stop, deadline});
  } catch (const util::Error& e) {
    throw util::Error(std::string("Redis 连接失败：") + e.what());
  }
  std::stop_callback interrupt(stop, [raw = connection.get()] { db_client::redis_interrupt(raw); });
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  // A read waits no longer than the node has left.
  if (deadline) db_client::redis_keep_time_limit(connection.get(), *deadline);
  auto run = [&](const char* operation, std::vector<std::string> words) {
    try {
      return db_client::redis_command(connection.get(), words);
    } catch (const util::Error& e) {
      throw util::Error(std::string("Redis ") + operation + "失败：" + e.what());
    }
  };
  if (job.kind == "redisGet")
    return db_client::redis_value_to_json(run("读取", {"GET", job.key}).get());
  if (job.kind == "redisHGet")
    return db_client::redis_value_to_json(run("哈希读取", {"HGET", job.key, job.field}).get());
  if (job.kind == "redisDel")
    return db_client::redis_value_to_json(run("删除", {"DEL", job.key}).get());
  if (job.kind == "redisSet") run("写入", {"SET", job.key, job.value});
  else run("哈希写入", {"HSET", job.key, job.field, job.value});
  return nullptr;
}

// A driver's or server's error text may quote the statement or the address cut short: the
// pieces of a secret it cut show the secret's placeholder too.
template <class Work>
Json run_database_step(RpaExecutionContext& context, Work&& work) {
  try {
    return rpa_run_blocking(context, std::forward<Work>(work));
  } catch (const util::Error& e) {
    throw util::Error(context.secrets->mask_database_error(e.what()));
  }
}

}  // namespace

std::optional<RpaNodeOutput> rpa_sql_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind.rfind("redis", 0) == 0) {
    RedisJob job;
    job.kind = kind;
    job.connection = rpa_required_text_param(context, node, "connection", "连接地址");
    job.key = rpa_required_text_param(context, node, "key", "键");
    job.field = rpa_text_param(context, node, "field");
    job.value = rpa_text_param(context, node, "value");
    if ((kind == "redisHGet" || kind == "redisHSet") && util::trim_unicode(job.field).empty())
      throw util::Error("哈希字段不能为空");
    Json value = run_database_step(
        context, [job, stop = context.node_stop_token(), deadline = context.node_deadline] {
          return redis_step(job, stop, deadline);
        });
    if (kind == "redisSet" || kind == "redisHSet")
      return rpa_node_output_from_message("Redis 写入成功");
    return rpa_write_output(context, node, std::move(value));
  }
  std::string sql = rpa_required_text_param(context, node, "sql", "SQL 语句");
  bool is_query = kind.size() >= 5 && kind.compare(kind.size() - 5, 5, "Query") == 0;
  Json value;
  if (kind.rfind("sqlite", 0) == 0) {
    std::string path =
        util::to_valid_utf8(rpa_expand_home_path(rpa_path_param(context, node, "path")));
    value = run_database_step(context, [path, sql, is_query, stop = context.node_stop_token()] {
      return sqlite_step(path, sql, is_query, stop);
    });
  } else {
    std::string connection = rpa_required_text_param(context, node, "connection", "连接地址");
    bool mysql = kind.rfind("mysql", 0) == 0;
    value = run_database_step(context, [connection, sql, is_query, mysql,
                                       stop = context.node_stop_token(),
                                       deadline = context.node_deadline] {
      return mysql ? mysql_step(connection, sql, is_query, stop, deadline)
                   : postgres_step(connection, sql, is_query, stop, deadline);
    });
  }
  return rpa_write_output(context, node, std::move(value));
}

}  // namespace halcyra::rpa
