// The script executor: a script cut into statements (SQL) or command lines (Redis), run one
// by one on one connection of its own, with an event before each and a summary at the end.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include "app/out_of_memory.hpp"
#include "db/database.hpp"
#include "features/db_client/call_connection.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text_parse.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

constexpr const char* kUnclosed = "Redis 命令中的引号或转义符未闭合";

void emit_statement_progress(app::App& app, const std::string& event, std::int64_t current,
                             std::int64_t total, const std::string& text) {
  json::Json payload = json::Json::object();
  payload["current"] = current;
  payload["total"] = total;
  payload["sql"] = text;
  payload["phase"] = "executing";
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

void run_redis_line(redisContext* c, const std::string& line) {
  std::vector<std::string> words = redis_split_command_line(line);
  if (words.empty()) return;
  if (words[0].size() == 17 && util::to_ascii_lower(words[0]) == "ferrowind_restore") {
    if (words.size() != 4) throw util::Error("FERROWIND_RESTORE 格式应为 key ttl_ms base64");
    // A restore line's time to live: an optional "+", then digits, at most 2^64 - 1.
    auto ttl = util::parse_decimal_uint64(words[2], UINT64_MAX);
    if (!ttl) throw util::Error("FERROWIND_RESTORE TTL 无效");
    std::string payload;
    try {
      payload = util::base64_decode(words[3]);
    } catch (const util::Error& e) {
      throw util::Error(std::string("FERROWIND_RESTORE Base64 无效：") + e.what());
    }
    redis_command(c, {"RESTORE", words[1], std::to_string(*ttl), payload, "REPLACE"});
    return;
  }
  redis_command(c, words);
}

void run_sqlite_statement(sqlite3* db, const std::string& text) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) throw util::Error(sqlite3_errmsg(db));
  if (!raw) throw util::Error(sqlite3_errstr(SQLITE_MISUSE));
  int needed = sqlite3_bind_parameter_count(raw);
  if (needed > 0)
    throw util::Error("Wrong number of parameters passed to query. Got 0, needed " +
                      std::to_string(needed));
  rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) throw util::Error(util::kExecuteReturnedResults);
  if (rc != SQLITE_DONE) throw util::Error(sqlite3_errmsg(db));
}

}  // namespace

std::vector<std::string> redis_split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(line, pos);
    std::string_view raw = line.substr(start, pos - start);
    if (c == U'\\') {
      if (pos >= line.size()) throw util::Error(kUnclosed);
      std::size_t next_start = pos;
      char32_t next = util::decode_utf8(line, pos);
      if (quote == '"' && next == U'n')
        word.push_back('\n');
      else if (quote == '"' && next == U'r')
        word.push_back('\r');
      else
        word.append(line.substr(next_start, pos - next_start));
      in_word = true;
    } else if (quote == 0 && (c == U'"' || c == U'\'')) {
      quote = static_cast<char>(c);
      in_word = true;
    } else if (quote != 0 && c == static_cast<char32_t>(quote)) {
      quote = 0;
    } else if (quote == 0 && util::is_unicode_whitespace(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(raw);
      in_word = true;
    }
  }
  if (quote != 0) throw util::Error(kUnclosed);
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> redis_script_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view piece : util::split(text, '\n')) {
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::string_view line = util::trim_unicode(piece);
    if (line.empty() || line.front() == '#') continue;
    // Our dumps open with "--" comment lines; no Redis command starts that way.
    if (line.substr(0, 2) == "--") continue;
    lines.emplace_back(line);
  }
  return lines;
}

ScriptText prepare_script_statements(const std::string& type, std::string_view text) {
  return {type, text};
}

std::vector<std::string> split_for_connection(const std::string& type, CallConnection& connection,
                                              std::string_view text) {
  const SqlDialect dialect = sql_dialect_of(type);
  bool escapes = dialect_reads_backslash_escapes(dialect);
  // The session's own reading of quoted text, as the server's client takes it: MariaDB's
  // NO_BACKSLASH_ESCAPES, PostgreSQL's standard_conforming_strings.
  if (type == "mysql" && connection.mysql) {
    // The server tells its client after every statement, as the mysql program reads it.
    escapes = (connection.mysql.get()->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
  } else if (type == "postgresql" && connection.postgres) {
    // Reported by the server at the login and at each change.
    const char* standard =
        PQparameterStatus(connection.postgres.get(), "standard_conforming_strings");
    escapes = standard && std::string_view(standard) == "off";
  }
  return sql_split_statements(text, dialect, escapes);
}

json::Json sql_script_execute(app::App& app, DbClientContext& context, const std::string& event,
                              std::int64_t connection_id, const std::string& db_name,
                              const ScriptText& script) {
  ConnectionSummary summary = read_summary(context, connection_id);
  const std::string& type = summary.type;
  if (type != "sqlite" && type != "postgresql" && type != "mysql" && type != "redis")
    throw util::Error(transfer_unsupported_type_text(type));

  // A caller gone (through the bridge) ends the connect, cuts the connection and ends the
  // statement under way at its server; the statements after it are not run.
  const std::stop_token gone = context.caller_gone;
  CallConnection connection = open_call_connection(context, summary, connection_id, db_name, gone);
  CallerGoneCut cut_on_gone = cut_when_caller_gone(gone, connection);
  // Statements queued behind the one under way must not run once it was ended: the caller's
  // leaving (or a statement given up) ends the whole session.
  if (connection.mysql) cut_on_gone.server_cancel().end_whole_session();
  if (connection.postgres && connection.postgres_params)
    cut_on_gone.server_cancel().end_whole_session(*connection.postgres_params, db_name);
  MysqlConnection& mysql = connection.mysql;
  // Scripts are UTF-8 text.
  if (mysql) mysql_execute_discard(mysql.get(), "SET NAMES utf8mb4");
  const std::vector<std::string> statements =
      type == "redis" ? redis_script_lines(script.text)
                      : split_for_connection(type, connection, script.text);

  std::int64_t total = static_cast<std::int64_t>(statements.size());
  std::int64_t success = 0;
  json::Json errors = json::Json::array();
  auto run_one = [&](const std::string& statement) {
    if (type == "sqlite")
      run_sqlite_statement(connection.sqlite.handle(), statement);
    else if (type == "postgresql")
      postgres_rows_to_json(connection.postgres.get(), statement, connection.postgres_read_limit);
    else if (type == "mysql")
      mysql_execute_discard(mysql.get(), statement);
    else
      run_redis_line(connection.redis.get(), statement);
  };
  auto note_failure = [&](std::size_t i, std::string text) {
    json::Json entry = json::Json::object();
    entry["index"] = static_cast<std::int64_t>(i);
    entry["sql"] = statements[i];
    entry["error"] = std::move(text);
    errors.push_back(std::move(entry));
  };
  if (type == "postgresql" || type == "mysql") {
    ScriptWindowRun run{type, connection, cut_on_gone, statements,
                        [&](std::size_t i) {
                          emit_statement_progress(app, event, static_cast<std::int64_t>(i) + 1,
                                                  total, statements[i]);
                        },
                        run_one, [&](std::size_t) { ++success; }, note_failure};
    run_script_window(run);
  } else {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& statement = statements[i];
      if (cut_on_gone.end_if_gone()) throw util::Error(std::string(kCallerGone));
      emit_statement_progress(app, event, static_cast<std::int64_t>(i) + 1, total, statement);
      try {
        run_one(statement);
        ++success;
      } catch (const std::exception& e) {
        // A statement given up (its caller gone, the read limit) is ended at its server and
        // ends the run: its connection is spent, and a later statement must not run on a
        // script whose earlier one did not.
        FailedStatement failed = cut_on_gone.after_failure(app::failure_text(e));
        if (failed.given_up) throw util::Error(failed.text);
        note_failure(i, std::move(failed.text));
      }
    }
  }
  json::Json data = json::Json::object();
  data["total"] = total;
  data["success"] = success;
  data["errors"] = std::move(errors);
  return db_client_ok_reply(std::move(data));
}

}  // namespace halcyra::db_client
