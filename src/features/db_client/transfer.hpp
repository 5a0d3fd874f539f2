// Dumps, backups and restores of a saved connection's database: the dump writer with its four
// dialects (MySQL, PostgreSQL, SQLite, Redis), the script executor that plays scripts back,
// the backup catalogue (table `backups`) with SQLite's online copy, and the work behind the
// dump, backup, execute-file and restore commands.
//
// Every failure throws util::Error with the text the user sees; file failures read as the
// platform shows them ("No such file or directory (os error 2)"). Passwords never reach a
// script, an event or a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/work.hpp"
#include "json/json.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {

inline constexpr const char* kDumpProgressEvent = "dbClient:dumpProgress";
inline constexpr const char* kBackupProgressEvent = "dbClient:backupProgress";
inline constexpr const char* kExecuteSqlProgressEvent = "dbClient:executeSqlProgress";
inline constexpr const char* kRestoreProgressEvent = "dbClient:restoreProgress";

// ---- shared pieces ----

// The script file being written: an owner-only replacement of the target, written through a
// buffer so that a million INSERT lines cost no system call each, and put in the target's place
// by close only (a dump that fails or is killed leaves an earlier file as it was). A failed
// create or write throws util::Error with io_error_text.
class DumpOutput {
 public:
  explicit DumpOutput(const std::string& path, util::ReplaceOptions options = {.owner_only = true});
  DumpOutput(const DumpOutput&) = delete;
  DumpOutput& operator=(const DumpOutput&) = delete;
  ~DumpOutput();

  // The buffer to append to; call end_line() after each line's text.
  std::string& text() { return buffer_; }
  void end_line() {
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushAt) flush();
  }
  void line(std::string_view text) {
    buffer_.append(text);
    end_line();
  }
  void flush();
  // Writes what is left and closes; a failed close is a failed write. Answers the file's path.
  std::string close();

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  // The new dump beside the target, which takes its place only when the dump is whole.
  std::unique_ptr<util::AtomicReplacement> file_;
  std::string buffer_;
};

// Where a dump's progress goes: {current, total, tableName, phase} under the event name.
// Also where a dump meets its stop (the back end's end): each call after it throws
// kDumpStoppedText.
struct DumpProgress {
  app::App* app = nullptr;
  std::string event;
  std::stop_token stop{};
  void operator()(std::int64_t current, std::int64_t total, const std::string& table,
                  const char* phase) const;
};

inline constexpr const char* kDumpStoppedText = "程序正在退出，导出已停止";

void emit_dump_progress(app::App& app, const std::string& event, std::int64_t current,
                        std::int64_t total, const std::string& table, const std::string& phase);
// {"current":0,"total":0,"tableName":"","phase":"error","error":text}
void emit_progress_failure(app::App& app, const std::string& event, const std::string& text);

// One JSON value as an SQL literal: PostgreSQL style (standard strings, TRUE/FALSE) or MySQL
// style (backslashes doubled, quotes as \', 1/0).
std::string sql_value_literal(const json::Json& value, bool postgres_style);
std::string io_error_text(int error_number);
// "不支持的数据库类型：" and the type.
std::string transfer_unsupported_type_text(const std::string& type);
// The folder as given (never trimmed: "out " is another folder than "out"), created with its
// parents; "输出目录不能为空" when blank.
std::string prepare_output_dir(const std::string& folder);

MysqlConnectParams mysql_options_for_connection(DbClientContext& context, std::int64_t id);
PostgresConnectParams postgres_params_for_connection(DbClientContext& context, std::int64_t id);

// ---- the dump writer ----

struct DumpRequest {
  std::string event;
  std::int64_t connection_id = 0;
  std::string db_name;
  std::string target_path;
  bool include_data = true;
  // How the script takes the path (a backup's takes the first free numbered form of it).
  util::ReplaceOptions options{.owner_only = true};
};
// Writes the header and the dialect section; answers the path the script took. The script
// takes the path only when whole: a failure leaves what was at the path as it was.
std::string db_dump_write(app::App& app, DbClientContext& context, const DumpRequest& request);

// The dialect sections.
void db_dump_mysql(st_mysql* connection, const std::string& db_name, DumpOutput& out,
                   bool include_data, const DumpProgress& progress);
void db_dump_postgres(pg_conn* connection, DumpOutput& out, bool include_data,
                      const DumpProgress& progress);
// Reads the whole file in one read transaction; counts its steps itself (its tables, doubled
// when data is included).
void db_dump_sqlite(db::Connection& database, DumpOutput& out, bool include_data,
                    const DumpProgress& progress);
// One key's lines; keys whose bytes are not all UTF-8 get the restore line.
void db_dump_redis(redisContext* connection, const std::string& key, DumpOutput& out);

// A name for a "-- " line of the header: line feeds and carriage returns written as \n and \r,
// so the line stays a comment; every other character as it is.
std::string dump_header_text(std::string_view text);

// Literal forms the dialects share with their tests.
std::string redis_quote_token(std::string_view text);
// Shortest positional decimal that reads back as the same double ("1", "2.5", "inf").
std::string shortest_decimal(double value);
// An SQLite REAL as a literal SQLite reads back as the same REAL: the shortest form that reads
// back as the same double, with a decimal point or an exponent ("2.0", "-0.0", "1e+300"), the
// infinities as "9e999" and "-9e999".
std::string sqlite_real_literal(double value);
void append_hex_bytes(std::string_view bytes, std::string& out);  // upper-case digits

// The dump command's file name: name (Windows-forbidden characters as "_"), mode, local time,
// extension ("redis" for Redis connections, else "sql").
std::string dump_file_name(const std::string& db_name, bool include_data, const std::string& type,
                           const std::string& timestamp);
std::string dump_timestamp();  // local time, "%Y-%m-%dT%H-%M-%S"

// ---- the script executor ----

// The words of one line of a Redis script: quotes group, "" is an empty word, \n and \r inside
// double quotes are a line feed and a carriage return, any other backslash takes the next
// character as it is.
std::vector<std::string> redis_split_command_line(std::string_view line);
// Non-empty trimmed lines, without "#" comments and the "--" header lines of our own dumps.
std::vector<std::string> redis_script_lines(std::string_view text);
// A script file as its client reads it: its bytes whatever their encoding (a BLOB written raw,
// LATIN1 text), mapped rather than read, and let go behind the reading (release_before), so a
// script of any size costs a bounded share of memory. An empty file is an empty text.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& path);
  ~ScriptFile();
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  std::string_view bytes() const { return {data_, size_}; }
  operator std::string_view() const { return bytes(); }
  // The pages before `at` (within bytes()) are read no more for now.
  void release_before(const char* at) const;
  // Every page let go, to be read again from the start.
  void release_from_start() const;

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  mutable std::size_t released_ = 0;
  std::string read_;  // a file that cannot be mapped (a pipe), read whole
};
// Throws the system error's text when the file cannot be read.
std::unique_ptr<ScriptFile> read_script_file(const std::string& path);

// A script for the executor, cut once its connection is open: Redis connections by lines, every
// other type by SQL statements as the session's own client reads them (SqlScanner with client
// commands). The text is the caller's and must outlive the run; `file` (when the script is one)
// is where `source` and \i find their files and where the read pages are let go.
struct ScriptText {
  std::string type;
  std::string_view text;
  const ScriptFile* file = nullptr;
  std::string path;
};
ScriptText prepare_script_statements(const std::string& type, std::string_view text);
ScriptText prepare_script_statements(const std::string& type, const ScriptFile& file,
                                     const std::string& path);
// MySQL and PostgreSQL scripts keep up to kScriptWindowStatements statements, of at most
// kScriptWindowBytes of text together, on the wire ahead of their answers (a larger one goes
// out once the window is empty). Only statements that answer an OK or an error share the wire
// (statement_shares_wire); any other runs alone, on a connection with nothing in flight.
inline constexpr std::size_t kScriptWindowStatements = 128;
inline constexpr std::size_t kScriptWindowBytes = std::size_t{64} << 10;
bool statement_shares_wire(const std::string& type, const std::string& statement);

// What a run's summary and events hold of a script: a statement's text cut to
// kScriptEntryTextBytes (bytes that are not UTF-8 shown replaced), and at most
// kScriptErrorEntries error entries in full, the rest counted ("errorsOmitted").
inline constexpr std::size_t kScriptEntryTextBytes = 4096;
inline constexpr std::size_t kScriptErrorEntries = 1000;
std::string script_entry_text(std::string_view statement);

struct CallConnection;
class CallerGoneCut;
// One piece the window plays: its position in the run and the piece.
struct WindowPiece {
  std::size_t index = 0;
  ScriptPiece piece;
  // A text the session may not be able to read (bytes that are not UTF-8): looked at by
  // `refusal` once the statements before it were answered (a SET client_encoding among them).
  bool check_text = false;
};
// One run through the window: the connection of `type` ("mysql" or "postgresql") with its cut
// (made again when a client command reconnects), the pieces as they are read, and what becomes
// of each (its progress event just before it goes out, then its success or error, in order).
struct ScriptWindowRun {
  const std::string& type;
  CallConnection& connection;
  std::unique_ptr<CallerGoneCut>& cut;
  std::function<bool(WindowPiece& next)> next;  // false at the end
  std::function<void(const WindowPiece& piece)> progress;
  std::function<void(const WindowPiece& piece)> run_alone;  // throws its failure
  std::function<void(std::size_t index)> succeeded;
  std::function<void(std::size_t index, std::string_view sql, std::string error)> failed;
  // How many statements committed so far, for the text of a session the server ended.
  std::function<std::int64_t()> committed;
  // Why a piece with check_text is not sent, or empty when it can be.
  std::function<std::string(const WindowPiece& piece)> refusal;
};
// A caller gone, or a statement given up, throws as the one-at-a-time run does.
void run_script_window(ScriptWindowRun& run);
// A session the server ended mid-script: says so, and how many statements committed before.
std::string session_ended_text(std::string_view server_text, std::int64_t committed);

// Opens the connection, runs every statement (a failure is noted and the run goes on) and
// answers the success envelope with {total, success, errors}; throws when the run cannot start.
json::Json sql_script_execute(app::App& app, DbClientContext& context, const std::string& event,
                              std::int64_t connection_id, const std::string& db_name,
                              const ScriptText& script);

// ---- backups ----

// The backups catalogue (each takes the main database's lock itself).
json::Json insert_backup_row(std::int64_t connection_id, const std::string& db_name,
                             const std::string& backup_name, const std::string& file_path,
                             std::int64_t file_size, const std::string& mode,
                             const std::string& comment);
json::Json get_backup_row(std::int64_t id);
json::Json list_backup_records(std::int64_t connection_id, const std::string& db_name);
json::Json delete_backup_record(std::int64_t id);
std::string default_backup_dir(const app::App& app);

// SQLite's online backup from source into target (replaced), with "copy" events 0/1 and 1/1.
// A raised stop (the caller gone) ends it with kCallerGone, the target as it was.
std::string copy_sqlite_database(app::App& app, const std::string& event, const std::string& source,
                                 const std::string& target, std::stop_token stop = {});

// ---- the work of the commands (each answers a finished envelope or throws) ----

json::Json dump_database_work(app::App& app, DbClientContext& context, std::int64_t connection_id,
                              const std::string& db_name, const std::string& output_dir,
                              const std::string& mode);
json::Json create_backup_work(app::App& app, DbClientContext& context, std::int64_t connection_id,
                              const std::string& db_name, const std::string& backup_name,
                              const std::string& output_dir, const std::string& comment);
json::Json execute_sql_file_work(app::App& app, DbClientContext& context,
                                 std::int64_t connection_id, const std::string& db_name,
                                 const std::string& file_path);
json::Json restore_backup_work(app::App& app, DbClientContext& context, std::int64_t backup_id);
json::Json sqlite_file_restore(app::App& app, const std::string& backup_path,
                               const std::string& target_path, std::stop_token stop = {});

}  // namespace halcyra::db_client
