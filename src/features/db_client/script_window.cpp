// The script executor's window on MySQL and PostgreSQL: statements written ahead of their
// answers, so the server never waits for the client between two of them, each answered in order
// with its own success or error; a statement that cannot share the wire runs alone.
#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <chrono>
#include <deque>

#include "app/out_of_memory.hpp"
#include "features/db_client/call_connection.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

using Clock = std::chrono::steady_clock;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The statement's first word, in lower case, past blanks and comments (the code of a MySQL
// version comment "/*!40101 …" is the statement's own text); empty when there is none.
std::string first_word(std::string_view text, bool mysql) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0 || (mysql && c == '#')) {
      const std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
    } else if (mysql && (text.compare(i, 3, "/*!") == 0 || text.compare(i, 4, "/*M!") == 0)) {
      i += text[i + 2] == '!' ? 3 : 4;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < text.size() && ascii_alpha(text[end])) ++end;
  return util::to_ascii_lower(text.substr(i, end - i));
}

bool contains_word_returning(std::string_view text) {
  return util::to_ascii_lower(text).find("returning") != std::string::npos;
}

// Whether the piece holds one statement only: the extended protocol takes no more.
bool single_postgres_statement(const std::string& statement) {
  if (statement.find(';') == std::string::npos) return true;
  // Read both ways a session may read a backslash: one statement in either.
  return sql_split_statements(statement, SqlDialect::postgresql, false).size() == 1 &&
         sql_split_statements(statement, SqlDialect::postgresql, true).size() == 1;
}

bool has_parameter_sign(std::string_view text) {
  for (std::size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1))
    if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
  return false;
}

constexpr std::string_view kPostgresShared[] = {
    "insert", "update",  "delete",   "merge",   "create",  "drop",    "alter",
    "set",    "reset",   "truncate", "comment", "grant",   "revoke",  "begin",
    "start",  "commit",  "end",      "rollback", "savepoint", "release", "vacuum",
    "analyze", "analyse", "reindex", "cluster", "do",      "lock",    "refresh",
    "security"};
constexpr std::string_view kMysqlShared[] = {
    "insert", "replace", "update",   "delete", "create", "drop",      "alter",
    "set",    "truncate", "rename",  "lock",   "unlock", "start",     "commit",
    "rollback", "savepoint", "release", "grant", "revoke", "use"};

template <std::size_t N>
bool listed(const std::string_view (&words)[N], const std::string& word) {
  for (std::string_view w : words)
    if (w == word) return true;
  return false;
}

}  // namespace

bool statement_shares_wire(const std::string& type, const std::string& statement) {
  if (statement.find('\0') != std::string::npos) return false;
  if (type == "mysql") {
    // Statements whose answer is an OK or an error only (a row-returning one could fill the
    // socket while the next ones are written), and none that asks the client back (LOAD DATA
    // LOCAL), nor a compound BEGIN … END.
    return listed(kMysqlShared, first_word(statement, true)) &&
           !contains_word_returning(statement);
  }
  if (type == "postgresql") {
    // No rows, no COPY, no parameters (a simple query refuses "$1" in its own words), one
    // statement only.
    return listed(kPostgresShared, first_word(statement, false)) &&
           !contains_word_returning(statement) && !has_parameter_sign(statement) &&
           single_postgres_statement(statement);
  }
  return false;
}

namespace {

// Whether the server, not this side, ended the session: libpq found the connection closed, or
// libmariadb lost it sooner than its read time-out could have.
bool session_ended_by_server(CallConnection& connection, Clock::time_point exchange_start) {
  if (connection.postgres) return PQstatus(connection.postgres.get()) == CONNECTION_BAD;
  if (connection.mysql) {
    const unsigned int code = mysql_errno(connection.mysql.get());
    if (code != CR_SERVER_LOST && code != CR_SERVER_GONE_ERROR) return false;
    const auto limit = std::chrono::seconds(
        connection.mysql_params ? connection.mysql_params->read_timeout : 30);
    return Clock::now() - exchange_start < limit;
  }
  return false;
}

}  // namespace

std::string session_ended_text(std::string_view server_text, std::int64_t committed) {
  return "服务器结束了会话（" + std::string(server_text) + "）；在此之前已提交 " +
         std::to_string(committed) + " 条语句，其后的语句未执行";
}

void run_script_window(ScriptWindowRun& run) {
  const bool mysql = run.type == "mysql";
  const std::chrono::milliseconds& read_limit = run.connection.postgres_read_limit;

  struct InFlight {
    std::size_t index;
    std::string text;
  };
  std::deque<InFlight> in_flight;
  std::size_t bytes = 0;
  Clock::time_point exchange_start = Clock::now();

  // A failure the server answered is the statement's own (the connection goes on); a failed
  // exchange goes through the cut, which ends the run when the statement was given up; a
  // session the server ended ends the run, saying so.
  auto failed = [&](std::size_t index, std::string_view sql, std::string text, bool answered) {
    if (answered) {
      if (run.cut->end_if_gone()) throw util::Error(std::string(kCallerGone));
      run.failed(index, sql, std::move(text));
      return;
    }
    if (!run.cut->end_if_gone() && session_ended_by_server(run.connection, exchange_start))
      throw util::Error(session_ended_text(text, run.committed()));
    FailedStatement given = run.cut->after_failure(std::move(text));
    if (given.given_up) throw util::Error(given.text);
    run.failed(index, sql, std::move(given.text));
  };
  auto answer_oldest = [&] {
    InFlight oldest = std::move(in_flight.front());
    in_flight.pop_front();
    bytes -= oldest.text.size();
    std::optional<std::string> refused;
    try {
      refused = mysql ? mysql_queued_answer(run.connection.mysql.get())
                      : postgres_queued_answer(run.connection.postgres.get(), read_limit);
    } catch (const std::exception& e) {
      failed(oldest.index, oldest.text, app::failure_text(e), false);
      return;
    }
    exchange_start = Clock::now();
    if (refused)
      failed(oldest.index, oldest.text, std::move(*refused), true);
    else
      run.succeeded(oldest.index);
  };
  auto drain = [&] {
    while (!in_flight.empty()) answer_oldest();
  };

  WindowPiece next;
  while (run.next(next)) {
    if (run.cut->end_if_gone()) throw util::Error(std::string(kCallerGone));
    const ScriptPiece& piece = next.piece;
    if (next.check_text) {
      drain();
      if (std::string refused = run.refusal(next); !refused.empty()) {
        run.progress(next);
        run.failed(next.index, piece.text, std::move(refused));
        continue;
      }
    }
    const bool shared = !next.check_text && piece.kind == ScriptPiece::Kind::statement &&
                        !piece.copy_data &&
                        piece.ended_by.empty() && statement_shares_wire(run.type, piece.text);
    if (!shared) {
      drain();
    } else {
      while (!in_flight.empty() && (in_flight.size() >= kScriptWindowStatements ||
                                    bytes + piece.text.size() > kScriptWindowBytes))
        answer_oldest();
    }
    if (run.cut->end_if_gone()) throw util::Error(std::string(kCallerGone));
    run.progress(next);
    if (!shared) {
      exchange_start = Clock::now();
      try {
        pg_conn* pg = run.connection.postgres.get();
        if (pg && !postgres_leave_pipeline(pg)) throw util::Error("PostgreSQL pipeline left busy");
        run.run_alone(next);
      } catch (const std::exception& e) {
        failed(next.index, piece.text, app::failure_text(e), false);
        continue;
      }
      run.succeeded(next.index);
      continue;
    }
    if (in_flight.empty()) exchange_start = Clock::now();
    try {
      if (mysql)
        mysql_queue_statement(run.connection.mysql.get(), piece.text);
      else
        postgres_queue_statement(run.connection.postgres.get(), piece.text);
    } catch (const std::exception& e) {
      // Not sent: the answers before it come first, then its failure.
      std::string text = app::failure_text(e);
      drain();
      failed(next.index, piece.text, std::move(text), false);
      continue;
    }
    bytes += piece.text.size();
    in_flight.push_back({next.index, std::move(next.piece.text)});
  }
  drain();
  // Every answer read: the connection is left as a one-at-a-time run leaves it (idle, so its
  // cut finds nothing left running to end).
  if (pg_conn* pg = run.connection.postgres.get()) (void)postgres_leave_pipeline(pg);
}

}  // namespace halcyra::db_client
