// Connections to MySQL (libmariadb, text protocol), PostgreSQL (libpq, simple queries) and
// Redis (hiredis, RESP2) servers, built from a connection record, and their statement runners.
// Every failure throws util::Error with the text the user sees; no text holds a password.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/db_client/values.hpp"
#include "json/json.hpp"

struct st_mysql;
struct pg_conn;
struct pg_result;
struct redisContext;
struct redisReply;
struct sqlite3;

namespace halcyra::db_client {

struct MysqlConnectParams {
  std::string host;
  std::string username;
  std::string ssl_mode;
  std::optional<std::string> password;
  std::optional<std::string> charset;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_client_cert;
  std::optional<std::string> ssl_private_key;
  std::uint64_t connection_timeout = 30;
  std::uint64_t read_timeout = 30;
  std::uint64_t write_timeout = 30;
  std::uint32_t keepalive_interval = 30;
  std::uint16_t port = 3306;
};

struct PostgresConnectParams {
  std::string host;
  std::string username;
  std::optional<std::string> password;
  std::uint64_t connection_timeout = 30;
  // Seconds a result may stay silent (the record's "read_timeout"), for the query's reads.
  std::uint64_t read_timeout = 30;
  std::uint16_t port = 5432;
};

struct RedisConnectParams {
  std::string host;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t connection_timeout = 30;
  // Seconds a reply may stay silent (the record's "read_timeout", as for MySQL), where no
  // deadline of the caller's is shorter.
  std::uint64_t read_timeout = 30;
  std::uint16_t port = 6379;
};

MysqlConnectParams mysql_connect_options(const json::Json& record);
PostgresConnectParams postgres_connect_params(const json::Json& record);
RedisConnectParams redis_connect_params(const json::Json& record);
// "db3", "3" and "+3" give 3.
std::uint8_t redis_db_index(const std::string& name);

struct MysqlClose {
  void operator()(st_mysql* m) const;
};
using MysqlConnection = std::unique_ptr<st_mysql, MysqlClose>;
struct PgClose {
  void operator()(pg_conn* c) const;
};
using PostgresConnection = std::unique_ptr<pg_conn, PgClose>;
struct RedisClose {
  void operator()(redisContext* c) const;
};
using RedisConnection = std::unique_ptr<redisContext, RedisClose>;
struct ReplyFree {
  void operator()(redisReply* r) const;
};
using RedisReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// At the back end's end (platform::end_client_sockets) every connect under way ends with
// kConnectEnded and every later one is refused, whatever its own limit, and the socket of every
// connection still open, held from its connect until its handle closes it, is shut, so a
// statement waiting on its server (a test, a query, a catalogue read, a script, a workflow node)
// fails at once and no call holds the end.
//
// What bounds a connect besides the record's own connect time-out (work that must end by a
// point in time, or when its caller stops: a workflow node): the whole handshake (TLS, login,
// Redis's AUTH and SELECT) ends at the token's raise or at the deadline with kConnectEnded,
// and the socket is closed. Without either the connect is bounded by its time-out alone.
struct ConnectLimit {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};
inline constexpr const char* kConnectEnded = "连接未完成：已停止或超时";
// The most a PostgreSQL server may send before its connection is ready (a real login sends a
// few KiB: its parameters, its key, a notice or two); past it the login fails.
inline constexpr std::uint64_t kPostgresLoginBytes = std::uint64_t{1} << 20;
// What the kernel took in on a TCP socket so far; none for another kind of socket.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

MysqlConnection mysql_connect(const MysqlConnectParams& params,
                              const std::optional<std::string>& database,
                              const ConnectLimit& limit = {});
PostgresConnection postgres_connect(const PostgresConnectParams& params,
                                    const std::optional<std::string>& database,
                                    const ConnectLimit& limit = {});
// A connection from a PostgreSQL connection text read by libpq itself (keyword/value or URI
// form, every parameter libpq knows, its defaults such as sslmode=prefer for the rest), under
// the limit; the text's connect_timeout bounds the handshake as libpq's own connect does. A text
// libpq refuses, like a failed connect, throws libpq's message.
PostgresConnection postgres_connect_text(const std::string& text, const ConnectLimit& limit = {});
// With a deadline the connection keeps a read time-out no longer than the time left to it.
RedisConnection redis_connect(const RedisConnectParams& params, bool select, std::uint8_t index,
                              const ConnectLimit& limit = {});
// Gives the connection's reads and writes a time-out of what is left until the deadline.
void redis_keep_time_limit(redisContext* connection,
                           std::chrono::steady_clock::time_point deadline);

// Ends what a connection waits for, from another thread (a workflow node past its time limit,
// a caller gone): the socket is shut down so the waiting read fails at once (the connection is
// of no further use and is closed by its owner as usual). The statement itself runs on at the
// server until a ServerCancel ends it there.
void mysql_interrupt(st_mysql* connection);
void redis_interrupt(redisContext* connection);
void postgres_interrupt(pg_conn* connection);

// The most a statement's end at its server may take (the cancel's connect and login, its
// message, the server's answer), whatever the server does: past it the cancel is given up.
inline constexpr std::chrono::seconds kServerCancelLimit{5};

// The backend's cancel key from libpq's cancel object (PQgetCancel) of a libpq of
// `library_version` (PQlibVersion), taken only from a libpq whose layout is known (10 to 17) and
// only when the object names the connection's backend (`process_id`, PQbackendPID) and its
// socket's peer; none otherwise, and the cancel is then given up.
std::optional<std::uint32_t> libpq_cancel_key(const void* cancel, int library_version,
                                              int process_id, const sockaddr_storage& peer,
                                              socklen_t peer_length);

// Ends the statement a connection runs at its server, as the servers' own clients do on Ctrl+C:
// PostgreSQL's cancel request (the backend's process id and secret key, 16 bytes on a new
// connection to the address the connection is connected to), MySQL's "KILL QUERY" with the
// connection's id on a second connection of the same settings and credentials, made to the
// address the connection is connected to (its socket's peer), so a name that stopped resolving
// since (a VPN dropped, another network) still reaches the server; only a TLS mode whose
// certificate check reads the host name (verify-identity, an encrypted "preferred") connects
// by the name. Made from the connection while it is idle (just after its connect); cancel()
// may then be called from any thread, also once the connection's socket was shut (the server
// runs the statement on regardless), and takes at most kServerCancelLimit, or the time until
// the back end's end. A cancel that cannot be made (no server connection, a libpq whose cancel
// key cannot be read) or delivered in time is given up: false. A change cancelled so is rolled
// back by the server, never committed.
class ServerCancel {
 public:
  ServerCancel() = default;  // nothing to cancel
  static ServerCancel of(pg_conn* connection);
  static ServerCancel of(st_mysql* connection, const MysqlConnectParams& params);
  // The whole session ended instead of its statement, for a connection with statements queued
  // behind the one under way (which must not run once an earlier one was ended): MySQL's
  // "KILL CONNECTION"; PostgreSQL's pg_terminate_backend over a login of `params` to
  // `database`, its cancel request when that login or call fails. Either way what the session
  // committed is what its statements did up to the one ended.
  void end_whole_session();
  void end_whole_session(const PostgresConnectParams& params,
                         const std::optional<std::string>& database);
  bool cancel() const;
  bool possible() const { return postgres_ || mysql_; }
  // Whether the connection's last statement failed with the server still running it: the work
  // stopped waiting (a read limit, the reply's budget, a sink that wants no more) before the
  // server said it ended. Asked on the work's own thread, right after the failure.
  bool statement_left_running() const;
  // Where MySQL's kill connects (tests).
  const std::string* kill_host() const { return mysql_ ? &mysql_->params.host : nullptr; }

 private:
  struct Postgres {
    sockaddr_storage address{};
    unsigned address_length = 0;
    std::uint32_t process_id = 0;
    std::uint32_t key = 0;
    std::optional<PostgresConnectParams> terminate_login{};
    std::optional<std::string> terminate_database{};
  };
  struct Mysql {
    MysqlConnectParams params;
    unsigned long connection_id = 0;
    bool whole_connection = false;
  };
  bool terminate_postgres(const ConnectLimit& limit) const;

  std::optional<Postgres> postgres_;
  std::optional<Mysql> mysql_;
  pg_conn* postgres_connection_ = nullptr;
  st_mysql* mysql_connection_ = nullptr;
};

// What a failed statement answers once its cut looked at it (CallerGoneCut::after_failure).
struct FailedStatement {
  std::string text;
  // The statement was given up (not answered by its server): its connection is spent.
  bool given_up = false;
};

// A connection's statement bound to its caller: the caller's leaving (`gone` raised) cuts the
// connection's socket at once, on the raiser's thread (`cut` must only shut a socket), so a read
// waiting on its server fails whatever the server sends meanwhile; the statement is then ended
// at the server (`cancel`) from the work's own thread, by end_if_gone() or at the latest when
// this goes (before the connection it names closes: declare it after the connection). When it
// goes, a statement a failure left running at the server is ended as after_failure ends it.
class CallerGoneCut {
 public:
  CallerGoneCut(std::stop_token gone, std::function<void()> cut, ServerCancel cancel = {});
  ~CallerGoneCut();
  CallerGoneCut(const CallerGoneCut&) = delete;
  CallerGoneCut& operator=(const CallerGoneCut&) = delete;
  // Once the caller is gone: the statement's cancel, sent once. True when the caller is gone.
  bool end_if_gone();
  // After a statement failed with `text`: the caller gone, kCallerGone (its cancel sent); a
  // statement the work stopped waiting for (a read limit or any other) ended at its server as a
  // caller's leaving ends it, so nothing it did commits afterwards, and the text says whether
  // the cancel went through; any other failure (the server's own answer) as it is.
  FailedStatement after_failure(std::string text);
  // How the statement is ended (before any statement runs).
  ServerCancel& server_cancel() { return cancel_; }

 private:
  std::stop_token gone_;
  ServerCancel cancel_;
  bool ended_ = false;
  std::stop_callback<std::function<void()>> cut_;
};

// A run's connection bound to its caller: whichever of them is open (the others null) is cut
// (SQLite's statement interrupted) and a SQL server's statement cancelled (`mysql_params`, the
// settings of MySQL's KILL QUERY, given with `mysql`). Declare it after the connections.
CallerGoneCut cut_when_caller_gone(std::stop_token gone, st_mysql* mysql,
                                   const MysqlConnectParams* mysql_params, pg_conn* postgres,
                                   redisContext* redis, sqlite3* sqlite);

// A server's message as our errors quote it (MySQL's, PostgreSQL's, a Redis error reply): its
// last line end and blanks dropped, at most a short head of it (util::quoted_head), so a server
// that answers an error of megabytes is told in a line.
std::string server_message_text(std::string_view text);

// Runs one statement text and hands its first result set to the callbacks: the column names
// once, then each row's cells in column order (a null pointer for NULL) with their byte lengths.
// Later result sets are read and dropped so the connection stays usable. A failure throws
// util::Error with the server's text. Without a result set, the affected-row count and the
// insert id (0 for none) go to `changed`.
struct MysqlResultSink {
  std::function<void(std::vector<std::string> columns)> columns;
  std::function<void(const char* const* cells, const unsigned long* lengths)> row;
  std::function<void(std::uint64_t affected_rows, std::uint64_t insert_id)> changed;
};
void mysql_run_text_query(st_mysql* connection, const std::string& statement,
                          const MysqlResultSink& sink);

// Runs one statement text; the first result set becomes the RowSet.
// With a sink, the rows go to it as they are written (RowsWriter::Sink).
RowSet mysql_rows_to_json(st_mysql* connection, const std::string& statement,
                          RowsWriter::Sink* sink = nullptr);
// Sends the statement and drops its result.
void mysql_execute_discard(st_mysql* connection, const std::string& statement);

// A result's bytes are waited for at most read_limit between two arrivals (libpq's own wait
// has no end): a server that goes silent, or claims a row of gigabytes and stops, fails the
// read with "PostgreSQL server sent nothing for N s". The default is the record's default read
// time-out, which MySQL's reads keep too.
inline constexpr std::chrono::milliseconds kPostgresReadLimit = std::chrono::seconds(30);
RowSet postgres_rows_to_json(pg_conn* connection, const std::string& statement,
                             std::chrono::milliseconds read_limit = kPostgresReadLimit,
                             RowsWriter::Sink* sink = nullptr);
// COPY … FROM STDIN with its rows (the data lines as psql sends them), each piece written
// within the read limit and `fed` once it is handed over; throws the server's refusal.
// postgres_rows_to_json answers COPY … TO STDOUT's lines as rows of one column "COPY" and ends
// a COPY FROM STDIN at once with copy_without_input_text, the server's refusal its answer.
void postgres_copy_in(pg_conn* connection, const std::string& statement, std::string_view data,
                      std::chrono::milliseconds read_limit,
                      const std::function<void(std::string_view fed)>& fed = {});
std::string copy_without_input_text(std::string_view statement);
// psql's \gset: the statement's one row as (column, value or none for NULL); no row or more
// than one throws psql's own words.
std::vector<std::pair<std::string, std::optional<std::string>>> postgres_single_row(
    pg_conn* connection, const std::string& statement,
    std::chrono::milliseconds read_limit = kPostgresReadLimit);
// PQgetResult within the read limit (above); a silent server throws.
pg_result* postgres_next_result(pg_conn* connection,
                                std::chrono::milliseconds read_limit = kPostgresReadLimit);

// Statements on the wire ahead of their answers (the script executor's window), answered in
// the order they were sent. A failed exchange throws; a server's refusal of the statement is
// its answer: its text. MySQL: the text protocol's queries written one after another, the next
// while the server runs the one before (the client library reads each answer in turn).
// PostgreSQL: libpq's pipeline mode, each statement the extended protocol's one statement with
// its own sync point, so an error ends that statement alone; the connection enters the mode
// at its first queued statement and leaves it (postgres_leave_pipeline, once every answer was
// read) before a statement of its own.
void mysql_queue_statement(st_mysql* connection, const std::string& statement);
std::optional<std::string> mysql_queued_answer(st_mysql* connection);
void postgres_queue_statement(pg_conn* connection, const std::string& statement);
std::optional<std::string> postgres_queued_answer(
    pg_conn* connection, std::chrono::milliseconds read_limit = kPostgresReadLimit);
// False when libpq refuses (answers still unread).
bool postgres_leave_pipeline(pg_conn* connection);

// What one Redis reply may hold as it is read, counted as it streams in and before it grows:
// each object the reader makes (a node per value, a string as the JSON text it becomes, a
// control byte six bytes, bytes that are not UTF-8 their Base64; an array's slots; a nesting
// level is an array) and the reader's buffer at the most it held, so a simple line is at most
// as long as a bulk string, a value is held at most about half of it (its bytes and its
// object), and a reply past it fails "Redis reply larger than N bytes" (the connection is then
// spent), never by an allocation failure.
inline constexpr std::size_t kRedisReplyBudget = std::size_t{512} << 20;

// The same budget for the SQL servers' replies, which their client libraries read: a row is
// held at most half of it as the library reads it (MySQL's packet, bounded on the client by
// its max_allowed_packet; a PostgreSQL message, counted by the bytes the socket took since
// the last whole message), so its text fits beside it, and a result's columns are counted at
// kColumnHeldBytes each (the library's field, our names and the writer's state for it). Past
// either the read fails with reply_over_budget_text and the connection is ended (the rest of
// the reply is never read), never the library's "Lost connection".
inline constexpr std::size_t kRowHeldBytes = kRedisReplyBudget / 2;
inline constexpr std::size_t kColumnHeldBytes = 1024;
// "MySQL reply larger than 536870912 bytes" for "MySQL"; Redis's own text the same way.
std::string reply_over_budget_text(std::string_view server);
// Throws reply_over_budget_text when `columns` columns do not fit the budget.
void check_columns_within_budget(std::string_view server, std::size_t columns);

// How a reply's strings count against the budget: as the JSON text they become (the reply
// read as values for a page: the catalogue, the workflow nodes), or as their bytes (a reader
// that keeps them as bytes and never writes them as JSON: the dump).
enum class RedisHeldAs { json_text, bytes };

// Sends one command; a failed exchange or an error reply (also one nested in an array)
// throws util::Error with the server's text, at most its head. The reply is bounded by
// kRedisReplyBudget.
RedisReplyPtr redis_command(redisContext* connection, const std::vector<std::string>& words,
                            RedisHeldAs held_as = RedisHeldAs::json_text);
json::Json redis_value_to_json(const redisReply* reply);
// The reply as text (status, bulk or simple string); other kinds throw.
std::string redis_reply_text(const redisReply* reply);
// Keys of the selected database, at most limit (checked between pages), sorted by bytes.
std::vector<std::string> redis_scan_keys(redisContext* connection, std::uint64_t limit);

}  // namespace halcyra::db_client
