// Connection test and query execution.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include <sqlite3.h>

#include "db/database.hpp"
#include "features/db_client/call_connection.hpp"
#include "features/db_client/local_store.hpp"
#include "features/db_client/redis_rows.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/work.hpp"
#include "util/error.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

json::Json rows_record(const std::string& sql, RowSet&& set, std::int64_t duration) {
  return result_record(sql, set.columns_json(), set.take_rows(), duration);
}

json::Json exec_record(const std::string& sql, std::int64_t changes, json::Json last_id,
                       std::int64_t duration) {
  json::Json r = json::Json::object();
  r["kind"] = "exec";
  r["sql"] = sql;
  r["changes"] = changes;
  r["lastID"] = std::move(last_id);
  r["duration_ms"] = duration;
  return r;
}

// One statement of a run: answers its record, or throws with the failure text; history says
// whether a failure writes a history row.
struct StatementFailure {
  std::string text;
  bool history;
};

}  // namespace

ConnectionSummary read_summary(DbClientContext& context, std::int64_t id) {
  return db::with_database(
      [&](db::Connection& db) { return db_client_get_connection(db, context.secrets, id); });
}

json::Json test_connection_work(const json::Json& payload, std::stop_token caller_gone) {
  std::string type = json_text_member(payload, "type").value_or("");
  // A caller gone ends the connect (a server that never greets holds it to its time-out) and
  // cuts the connection's first exchange.
  const ConnectLimit limit{caller_gone, std::nullopt};
  try {
    if (type == "mysql") {
      auto connection = mysql_connect(mysql_connect_options(payload), std::nullopt, limit);
      std::stop_callback cut(caller_gone, [c = connection.get()] { mysql_interrupt(c); });
      mysql_execute_discard(connection.get(), "SELECT 1");
    } else if (type == "postgresql") {
      postgres_connect(postgres_connect_params(payload), std::nullopt, limit);
    } else if (type == "sqlite") {
      sqlite_open_read_only(sqlite_check_file(json_text_member(payload, "host").value_or("")));
    } else if (type == "redis") {
      // The connect limit bounds the whole probe, through PING's answer: a server that takes
      // the connection and then says nothing, or a byte now and then, is left at the limit
      // (its socket shut), as a MySQL or PostgreSQL login is.
      RedisConnectParams params = redis_connect_params(payload);
      const auto deadline = Clock::now() + std::chrono::seconds(std::max<std::uint64_t>(
                                               params.connection_timeout, 1));
      std::stop_source ended;
      std::stop_callback gone(caller_gone, [&ended] { ended.request_stop(); });
      std::jthread clock([&ended, deadline](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any due;
        std::unique_lock lock(mutex);
        due.wait_until(lock, done, deadline, [] { return false; });
        if (!done.stop_requested()) ended.request_stop();
      });
      try {
        auto connection = redis_connect(params, false, 0, {ended.get_token(), deadline});
        std::stop_callback cut(ended.get_token(), [c = connection.get()] { redis_interrupt(c); });
        std::string pong = redis_reply_text(redis_command(connection.get(), {"PING"}).get());
        if (pong != "PONG") throw util::Error("Redis PING 返回异常：" + util::quoted_head(pong));
      } catch (const util::Error&) {
        if (!caller_gone.stop_requested() && ended.stop_requested())
          throw util::Error(kConnectEnded);
        throw;
      }
    } else {
      return db_client_error_reply(unsupported_type_text(type));
    }
  } catch (const util::Error&) {
    if (caller_gone.stop_requested()) throw util::Error(std::string(kCallerGone));
    throw;
  }
  json::Json data = json::Json::object();
  data["success"] = true;
  return db_client_ok_reply(std::move(data));
}

CallConnection open_call_connection(DbClientContext& context, const ConnectionSummary& summary,
                                    std::int64_t connection_id,
                                    const std::optional<std::string>& db_name,
                                    std::stop_token gone) {
  const ConnectLimit limit{gone, std::nullopt};
  const std::string& type = summary.type;
  CallConnection out;
  try {
    if (type == "sqlite") {
      out.sqlite = sqlite_open_read_write(sqlite_check_file(summary.host.value_or("")));
      return out;
    }
    auto record = db_client_resolve_password(context.secrets, context.credentials, connection_id);
    if (type == "redis") {
      std::uint8_t index = db_name ? redis_db_index(*db_name) : 0;
      out.redis = redis_connect(redis_connect_params(record), true, index, limit);
    } else if (type == "mysql") {
      out.mysql_params = mysql_connect_options(record);
      out.mysql = mysql_connect(*out.mysql_params, db_name, limit);
    } else if (type == "postgresql") {
      PostgresConnectParams params = postgres_connect_params(record);
      out.postgres_read_limit = std::chrono::seconds(params.read_timeout);
      out.postgres = postgres_connect(params, db_name, limit);
      out.postgres_params = std::move(params);
    } else {
      throw util::Error(unsupported_type_text(type));
    }
  } catch (const util::Error&) {
    if (gone.stop_requested()) throw util::Error(std::string(kCallerGone));
    throw;
  }
  return out;
}

CallerGoneCut cut_when_caller_gone(std::stop_token gone, CallConnection& connection) {
  return cut_when_caller_gone(std::move(gone), connection.mysql.get(),
                              connection.mysql_params ? &*connection.mysql_params : nullptr,
                              connection.postgres.get(), connection.redis.get(),
                              connection.sqlite.handle());
}

json::Json db_run_query(DbClientContext& context, std::int64_t connection_id,
                        const std::optional<std::string>& db_name, const std::string& sql_text,
                        StreamedResult* stream) {
  ConnectionSummary summary = read_summary(context, connection_id);
  std::string text(util::trim_unicode(sql_text));
  if (text.empty()) throw util::Error("SQL 不能为空");
  const std::string& type = summary.type;
  if (type != "mysql" && type != "postgresql" && type != "sqlite" && type != "redis")
    return db_client_error_reply(unsupported_type_text(type));

  // A caller gone ends the connect and whatever its server's reply does (rows, notices, a
  // byte now and then, silence): the connection is cut, and the read stops with kCallerGone.
  const std::stop_token gone = stream ? stream->caller_gone() : std::stop_token{};
  // The statement is then ended at its server too, so a change whose caller left commits nothing.
  CallConnection connection = open_call_connection(context, summary, connection_id, db_name, gone);
  CallerGoneCut cut_on_gone = cut_when_caller_gone(gone, connection);
  if (gone.stop_requested()) throw util::Error(std::string(kCallerGone));

  // Statements as the server's own client reads them; its own command lines come alone.
  std::vector<ScriptPiece> pieces;
  if (type == "redis") {
    for (std::string& statement : split_for_connection(type, connection, text)) {
      pieces.emplace_back();
      pieces.back().text = std::move(statement);
    }
  } else {
    SqlScanner scanner(text, sql_dialect_of(type), session_reads_escapes(type, connection), true);
    ScriptPiece piece;
    while (scanner.next(piece)) {
      // pg_dump's guard lines, psql's own with nothing to do.
      if (piece.kind == ScriptPiece::Kind::client_command && type == "postgresql" &&
          (piece.text.rfind("\\restrict", 0) == 0 || piece.text.rfind("\\unrestrict", 0) == 0))
        continue;
      // The mariadb client's `use DB` without a delimiter: its USE, as the client sends it.
      if (piece.kind == ScriptPiece::Kind::client_command && type == "mysql" &&
          util::starts_with_ascii_case_insensitive(piece.text, "use") &&
          (piece.text.size() == 3 || piece.text[3] == ' ' || piece.text[3] == '\t')) {
        piece.kind = ScriptPiece::Kind::statement;
        while (!piece.text.empty() && (piece.text.back() == ';' || piece.text.back() == ' '))
          piece.text.pop_back();
      }
      pieces.push_back(std::move(piece));
    }
  }
  if (pieces.empty())
    throw util::Error(type == "redis" ? "Redis 命令不能为空" : "SQL 不能为空");
  std::vector<std::string> statements;
  statements.reserve(pieces.size());
  for (const ScriptPiece& piece : pieces) statements.push_back(piece.text);

  // A run of one statement may send its rows as they are read; several are answered whole.
  RowsWriter::Sink* sink =
      stream && statements.size() == 1 ? stream->for_statement(statements.front()) : nullptr;
  auto run_start = Clock::now();
  json::Json records = json::Json::array();
  // A failure says how many statements before it ran, each committed on its own.
  auto with_committed = [&](std::string failure) {
    if (records.empty()) return failure;
    return failure + "（在它之前的 " + std::to_string(records.size()) + " 条语句已执行并提交）";
  };
  for (std::size_t at = 0; at < statements.size(); ++at) {
    const std::string& statement = statements[at];
    const ScriptPiece& piece = pieces[at];
    if (piece.kind == ScriptPiece::Kind::client_command)
      throw util::Error(with_committed(
          std::string(type == "postgresql" ? "psql" : "mariadb") +
          " 客户端的命令不在查询控制台中执行：" + util::quoted_head(statement, 200)));
    auto start = Clock::now();
    HistoryEntry history;
    history.connection_id = connection_id;
    history.db_name = db_name;
    history.sql_text = statement;
    json::Json record;
    std::int64_t row_count = 0;
    try {
      if (type == "redis") {
        std::vector<std::string> words = split_redis_command(statement);  // no history row
        if (words.empty()) continue;
        try {
          RowSet set;
          set.columns = {"result"};
          // One row per element of an array reply, else one row, written as the reply arrives.
          RowsWriter writer(set.columns, sink);
          redis_command_rows(connection.redis.get(), words, writer);
          set.row_count = writer.row_count();
          set.rows_text = writer.finish();
          row_count = static_cast<std::int64_t>(set.row_count);
          record = rows_record(statement, std::move(set), elapsed_ms(start));
        } catch (const util::Error& e) {
          throw StatementFailure{e.what(), true};
        }
      } else if (type == "sqlite" && !is_row_returning_sql(statement)) {
        SqliteChange change;
        try {
          change = sqlite_execute_change(connection.sqlite, statement);
        } catch (const util::Error& e) {
          throw StatementFailure{e.what(), false};
        }
        row_count = change.changes;
        record = exec_record(statement, change.changes, change.last_id, elapsed_ms(start));
      } else {
        RowSet set;
        try {
          if (type == "postgresql" && piece.copy_data)
            // COPY … FROM STDIN with its rows typed after it, as psql reads them.
            postgres_copy_in(connection.postgres.get(), statement, *piece.copy_data,
                             connection.postgres_read_limit);
          else if (type == "sqlite")
            set = sqlite_rows_to_json(connection.sqlite, statement, sink);
          else if (type == "mysql")
            set = mysql_rows_to_json(connection.mysql.get(), statement, sink);
          else
            set = postgres_rows_to_json(connection.postgres.get(), statement, connection.postgres_read_limit, sink);
        } catch (const util::Error& e) {
          throw StatementFailure{e.what(), true};
        }
        if (type == "sqlite" || is_row_returning_sql(statement) || !set.columns.empty()) {
          row_count = static_cast<std::int64_t>(set.row_count);
          record = rows_record(statement, std::move(set), elapsed_ms(start));
        } else if (type == "mysql") {
          row_count = static_cast<std::int64_t>(set.affected_rows);
          json::Json last_id =
              set.last_insert_id ? json::Json(*set.last_insert_id) : json::Json(nullptr);
          record = exec_record(statement, row_count, std::move(last_id), elapsed_ms(start));
        } else {
          row_count = static_cast<std::int64_t>(set.completion_count);
          record = exec_record(statement, row_count, nullptr, elapsed_ms(start));
        }
      }
    } catch (StatementFailure& failure) {
      // Whatever the cut connection failed with, the caller's leaving is why; its statement is
      // ended at the server before anything else, as is one given up at the read limit.
      failure.text = cut_on_gone.after_failure(std::move(failure.text)).text;
      if (failure.history) {
        history.success = false;
        history.error_message = failure.text;
        history.duration_ms = elapsed_ms(start);
        insert_query_history(history);
      }
      throw util::Error(with_committed(std::move(failure.text)));
    }
    history.duration_ms = record["duration_ms"].get<std::int64_t>();
    history.row_count = row_count;
    insert_query_history(history);
    records.push_back(std::move(record));
  }
  if (records.size() == 1) return db_client_ok_reply(std::move(records[0]));
  json::Json multi = object_with_room(3);
  multi["kind"] = "multi";
  multi["results"] = std::move(records);
  multi["duration_ms"] = elapsed_ms(run_start);
  return db_client_ok_reply(std::move(multi));
}

}  // namespace halcyra::db_client
