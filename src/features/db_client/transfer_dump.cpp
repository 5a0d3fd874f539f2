// The dump writer's frame (file, header, dispatch), the pieces the dialects share, and the
// SQLite and Redis sections.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client {

// ---- output ----

std::string io_error_text(int error_number) {
  try {
    util::throw_os_error(error_number);
  } catch (const util::Error& e) {
    return e.what();
  }
}

std::string transfer_unsupported_type_text(const std::string& type) {
  return "不支持的数据库类型：" + type;
}

DumpOutput::DumpOutput(const std::string& path, util::ReplaceOptions options) {
  try {
    file_ = std::make_unique<util::AtomicReplacement>(path, options);
  } catch (const util::FileError& e) {
    throw util::Error(io_error_text(e.error_number()));
  }
  buffer_.reserve(kFlushAt + (kFlushAt >> 2));
}

DumpOutput::~DumpOutput() = default;

void DumpOutput::flush() {
  try {
    file_->write(buffer_);
  } catch (const util::FileError& e) {
    buffer_.clear();
    throw util::Error(io_error_text(e.error_number()));
  }
  buffer_.clear();
}

std::string DumpOutput::close() {
  flush();
  try {
    file_->commit();
  } catch (const util::FileError& e) {
    // Every numbered form of a backup's name taken.
    if (e.error_number() == EEXIST) throw util::Error("备份名称无效");
    throw util::Error(io_error_text(e.error_number()));
  }
  return file_->target().string();
}

// ---- progress ----

void emit_dump_progress(app::App& app, const std::string& event, std::int64_t current,
                        std::int64_t total, const std::string& table, const std::string& phase) {
  json::Json payload = json::Json::object();
  payload["current"] = current;
  payload["total"] = total;
  payload["tableName"] = table;
  payload["phase"] = phase;
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

void emit_progress_failure(app::App& app, const std::string& event, const std::string& text) {
  json::Json payload = json::Json::object();
  payload["current"] = 0;
  payload["total"] = 0;
  payload["tableName"] = "";
  payload["phase"] = "error";
  payload["error"] = text;
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

void DumpProgress::operator()(std::int64_t current, std::int64_t total, const std::string& table,
                              const char* phase) const {
  if (stop.stop_requested()) throw util::Error(kDumpStoppedText);
  if (app) emit_dump_progress(*app, event, current, total, table, phase);
}

namespace {

// The dumps as the back end's end meets them: the end raises the stop, which shuts the socket
// of every dump's connection (a read waiting on the server returns at once) and fails the dump
// at its next table; the file it was writing is never published.
struct DumpStops {
  std::stop_source source;
  static std::stop_token of(app::App& app) {
    bool fresh = !app.has_state<DumpStops>();
    DumpStops& stops = app.state_or_make<DumpStops>();
    if (fresh) app.on_shutdown([&stops] { stops.source.request_stop(); });
    return stops.source.get_token();
  }
};

}  // namespace

// ---- literals ----

std::string sql_value_literal(const json::Json& value, bool postgres_style) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) {
    bool b = value.get<bool>();
    return postgres_style ? (b ? "TRUE" : "FALSE") : (b ? "1" : "0");
  }
  if (value.is_number()) return json::dump(value);
  std::string text = value.is_string() ? value.get<std::string>() : json::dump(value);
  std::string out = "'";
  for (char c : text) {
    if (postgres_style) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

void append_hex_bytes(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

std::string shortest_decimal(double value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string redis_quote_token(std::string_view text) {
  if (text.empty()) return "\"\"";
  bool plain = true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- folders and names ----

std::string prepare_output_dir(const std::string& folder) {
  std::string given = util::name_as_given(folder);
  if (given.empty()) throw util::Error("输出目录不能为空");
  std::error_code ec;
  std::filesystem::create_directories(given, ec);
  if (ec) throw util::Error(io_error_text(ec.value()));
  return given;
}

std::string dump_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &local);
  return buffer;
}

std::string dump_file_name(const std::string& db_name, bool include_data, const std::string& type,
                           const std::string& timestamp) {
  std::string name;
  for (char c : db_name) {
    bool forbidden = static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == ':' ||
                     c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
    name.push_back(forbidden ? '_' : c);
  }
  name += include_data ? "_structure_data_" : "_structure_only_";
  name += timestamp;
  name += type == "redis" ? ".redis" : ".sql";
  return name;
}

// ---- connection parameters ----

MysqlConnectParams mysql_options_for_connection(DbClientContext& context, std::int64_t id) {
  return mysql_connect_options(
      db_client_resolve_password(context.secrets, context.credentials, id));
}

PostgresConnectParams postgres_params_for_connection(DbClientContext& context, std::int64_t id) {
  return postgres_connect_params(
      db_client_resolve_password(context.secrets, context.credentials, id));
}

// ---- SQLite section ----

namespace {

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

std::unique_ptr<sqlite3_stmt, Finalize> sqlite_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    throw util::Error(sqlite3_errmsg(db));
  }
  if (!raw) throw util::Error(sqlite3_errstr(SQLITE_MISUSE));
  return std::unique_ptr<sqlite3_stmt, Finalize>(raw);
}

// SQLite's own tables are named "sqlite_" and more, the underscore taken as it stands (a LIKE
// would take it as any character, and ignore letter case: `SqliteLogs` is a user's table).
constexpr const char* kUserObjects = "name NOT GLOB 'sqlite_*'";

void append_sqlite_value(sqlite3_stmt* s, int i, std::string& out) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: {
      char buffer[24];
      auto r = std::to_chars(buffer, buffer + sizeof buffer,
                             static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
      out.append(buffer, r.ptr);
      return;
    }
    case SQLITE_FLOAT:
      out += sqlite_real_literal(sqlite3_column_double(s, i));
      return;
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      std::string_view view(text ? text : "", sqlite3_column_bytes(s, i));
      // A NUL ends an SQL text for every reader of the script, and bytes that are not UTF-8
      // make the script unreadable as text: such a value goes as its bytes, cast back to TEXT.
      if (view.find('\0') != std::string_view::npos || !util::is_valid_utf8(view)) {
        out += "CAST(X'";
        append_hex_bytes(view, out);
        out += "' AS TEXT)";
        return;
      }
      out.push_back('\'');
      for (char c : view) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      return;
    }
    case SQLITE_BLOB: {
      auto blob = static_cast<const char*>(sqlite3_column_blob(s, i));
      out += "X'";
      append_hex_bytes(std::string_view(blob ? blob : "", sqlite3_column_bytes(s, i)), out);
      out.push_back('\'');
      return;
    }
    default:
      out += "NULL";
  }
}

// The first column of each row, as text.
std::vector<std::string> sqlite_texts(sqlite3* db, const std::string& sql,
                                      const std::string& bound = {}) {
  auto s = sqlite_prepare(db, sql);
  if (sqlite3_bind_parameter_count(s.get()) > 0)
    sqlite3_bind_text(s.get(), 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
  std::vector<std::string> out;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    out.emplace_back(text ? text : "", sqlite3_column_bytes(s.get(), 0));
  }
}

// The read transaction the whole dump reads in: every table as it stood at one moment, while
// other connections go on writing (in WAL mode they are never held up by it).
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) { run("BEGIN"); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void end() { run("COMMIT"); }

 private:
  void run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw util::Error(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
};

// One INSERT line per row of the query: the prefix, then the row's first `count` values.
void write_insert_lines(sqlite3* db, const std::string& select, const std::string& prefix,
                        int count, DumpOutput& out) {
  auto s = sqlite_prepare(db, select);
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
    std::string& text = out.text();
    text += prefix;
    for (int i = 0; i < count; ++i) {
      if (i) text += ", ";
      append_sqlite_value(s.get(), i, text);
    }
    text += ");";
    out.end_line();
  }
}

// The name a table's rowid goes by in an INSERT: the first of SQLite's three names that no
// column of the table takes; none when the table has no rowid, when an INTEGER PRIMARY KEY is
// its rowid (that column is written anyway) or when every name is a column's.
std::optional<std::string> rowid_name(sqlite3* db, const std::string& table,
                                      const std::vector<std::string>& all_columns) {
  struct Column {
    std::string type;
    int pk;
  };
  auto s = sqlite_prepare(db, "SELECT type, pk FROM pragma_table_xinfo(?1) WHERE pk > 0");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::vector<Column> keys;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
    auto type = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    keys.push_back({type ? type : "", sqlite3_column_int(s.get(), 1)});
  }
  if (keys.size() == 1 && util::to_ascii_lower(keys[0].type) == "integer") return std::nullopt;
  std::set<std::string> taken;
  for (const std::string& c : all_columns) taken.insert(util::to_ascii_lower(c));
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    if (taken.count(name)) continue;
    // A table WITHOUT ROWID knows no such column.
    sqlite3_stmt* probe = nullptr;
    const std::string sql =
        std::string("SELECT ") + name + " FROM " + quote_double_quoted_identifier(table);
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &probe, nullptr);
    sqlite3_finalize(probe);
    return rc == SQLITE_OK ? std::optional<std::string>(name) : std::nullopt;
  }
  return std::nullopt;
}

// Whether a replay of the rows in rowid order gives each row the rowid it has: rowids 1 to n
// with none missing. Where rows were deleted (or rowids chosen), the rowids are written, as the
// sqlite3 program's --preserve-rowids does: a full-text index over the table, an index of the
// user's own or another table that keeps them points at rows by them.
bool rowids_as_replayed(sqlite3* db, const std::string& table, const std::string& rowid) {
  auto s = sqlite_prepare(db, "SELECT count(*), min(" + rowid + "), max(" + rowid + ") FROM " +
                                  quote_double_quoted_identifier(table));
  if (sqlite3_step(s.get()) != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
  const sqlite3_int64 count = sqlite3_column_int64(s.get(), 0);
  return count == 0 ||
         (sqlite3_column_int64(s.get(), 1) == 1 && sqlite3_column_int64(s.get(), 2) == count);
}

// A table's rows: the columns that take values (a generated column's value is computed again,
// and SQLite refuses one named in an INSERT), each row one INSERT line, in rowid order.
void dump_sqlite_rows(sqlite3* db, const std::string& table, DumpOutput& out) {
  std::vector<std::string> columns = sqlite_texts(
      db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0 ORDER BY cid", table);
  if (columns.empty()) return;
  const std::vector<std::string> all_columns =
      sqlite_texts(db, "SELECT name FROM pragma_table_xinfo(?1)", table);
  std::string quoted = quote_double_quoted_identifier(table);
  std::string list;
  for (const std::string& column : columns) {
    if (!list.empty()) list += ", ";
    list += quote_double_quoted_identifier(column);
  }
  std::string select = "SELECT " + list + " FROM " + quoted;
  std::string insert_list = list;
  int count = static_cast<int>(columns.size());
  if (std::optional<std::string> rowid = rowid_name(db, table, all_columns)) {
    if (rowids_as_replayed(db, table, *rowid)) {
      select += " ORDER BY " + *rowid;
    } else {
      select = "SELECT " + list + ", " + *rowid + " FROM " + quoted + " ORDER BY " + *rowid;
      insert_list = list + ", " + *rowid;
      ++count;
    }
  }
  write_insert_lines(db, select, "INSERT INTO " + quoted + " (" + insert_list + ") VALUES (", count,
                     out);
}

bool sqlite_table_exists(sqlite3* db, const char* name) {
  return !sqlite_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1",
                       name)
              .empty();
}

// The AUTOINCREMENT counters of the dumped tables, so that a key handed out before (a deleted
// row's) is not handed out again after a restore.
void dump_sqlite_sequence(sqlite3* db, const std::vector<std::string>& tables, DumpOutput& out) {
  if (!sqlite_table_exists(db, "sqlite_sequence")) return;
  std::set<std::string_view> dumped(tables.begin(), tables.end());
  auto s = sqlite_prepare(db, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
    auto name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (!name || !dumped.count(std::string_view(name, sqlite3_column_bytes(s.get(), 0)))) continue;
    std::string& text = out.text();
    text += "DELETE FROM sqlite_sequence WHERE name = ";
    append_sqlite_value(s.get(), 0, text);
    text += ";\nINSERT INTO sqlite_sequence (name, seq) VALUES (";
    append_sqlite_value(s.get(), 0, text);
    text += ", ";
    append_sqlite_value(s.get(), 1, text);
    text += ");";
    out.end_line();
  }
}

// A table of the database's own under a name SQLite keeps for itself: no statement of a script
// can make it again, so the dump names it rather than end with a query error or lose it. An
// `sqlite_sequence` is SQLite's own only with its two columns, name and seq.
void refuse_tables_under_internal_names(sqlite3* db) {
  if (!sqlite_table_exists(db, "sqlite_sequence")) return;
  std::set<std::string> columns;
  for (const std::string& c :
       sqlite_texts(db, "SELECT name FROM pragma_table_xinfo('sqlite_sequence')"))
    columns.insert(c);
  if (columns != std::set<std::string>{"name", "seq"})
    throw util::Error(
        "表 sqlite_sequence 是数据库自己的表，其名称为 SQLite 内部保留，无法写入导出脚本");
}

// ANALYZE's statistics (sqlite_stat1, and sqlite_stat4 where the SQLite that made the file
// keeps it), so the copy's queries are planned as the source's. `ANALYZE sqlite_master` makes
// the tables and gathers nothing (SQLite does not analyse its own tables); their rows are then
// the source's. As the sqlite3 program's dumps write them.
void dump_sqlite_statistics(sqlite3* db, DumpOutput& out) {
  bool analyzed = false;
  for (const char* table : {"sqlite_stat1", "sqlite_stat4"}) {
    if (!sqlite_table_exists(db, table)) continue;
    if (!analyzed) out.line("ANALYZE sqlite_master;");
    analyzed = true;
    const std::vector<std::string> columns =
        sqlite_texts(db, std::string("SELECT name FROM pragma_table_info('") + table + "')");
    if (columns.empty()) continue;
    std::string list;
    for (const std::string& column : columns) {
      if (!list.empty()) list += ", ";
      list += quote_double_quoted_identifier(column);
    }
    out.line(std::string("DELETE FROM ") + table + ";");
    write_insert_lines(db, "SELECT " + list + " FROM " + table,
                       std::string("INSERT INTO ") + table + " (" + list + ") VALUES (",
                       static_cast<int>(columns.size()), out);
  }
}

// The numbers an application keeps in the file's header (its schema version, its own mark).
void dump_sqlite_header_numbers(sqlite3* db, DumpOutput& out) {
  for (const char* pragma : {"user_version", "application_id"}) {
    std::vector<std::string> value = sqlite_texts(db, std::string("PRAGMA ") + pragma);
    if (!value.empty() && value[0] != "0")
      out.line(std::string("PRAGMA ") + pragma + "=" + value[0] + ";");
  }
}

// The table a virtual table's content option names (FTS4 `content=t`, FTS5 `content='t'`),
// unquoted; empty when it names none (an empty content is a contentless index).
std::string content_table_of(const std::string& sql) {
  auto open = sql.find('(');
  auto close = sql.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open) return {};
  const std::string args = sql.substr(open + 1, close - open - 1);
  std::vector<std::string> parts;
  std::string part;
  char quote = 0;
  int depth = 0;
  for (char c : args) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(part);
      part.clear();
      continue;
    }
    part.push_back(c);
  }
  parts.push_back(part);
  for (const std::string& p : parts) {
    std::string item(util::trim_unicode(p));
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (util::to_ascii_lower(std::string(util::trim_unicode(item.substr(0, eq)))) != "content")
      continue;
    std::string value(util::trim_unicode(item.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"' ||
                              value.front() == '`' || value.front() == '[')) {
      const char end = value.front() == '[' ? ']' : value.front();
      std::string inner;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        inner.push_back(value[i]);
        if (value[i] == end && value[i + 1] == end) ++i;  // a doubled quote
      }
      value = inner;
    }
    return value;
  }
  return {};
}

}  // namespace

std::string sqlite_real_literal(double value) {
  // SQLite reads 9e999 back as an infinity.
  if (std::isinf(value)) return value > 0 ? "9e999" : "-9e999";
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // Digits alone read back as an INTEGER: a REAL keeps a decimal point (or its exponent).
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void db_dump_sqlite(db::Connection& database, DumpOutput& out, bool include_data,
                    const DumpProgress& progress) {
  sqlite3* db = database.handle();
  ReadTransaction snapshot(db);
  struct SchemaRow {
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> sql;
  };
  std::vector<SchemaRow> schema;
  {
    auto s = sqlite_prepare(
        db,
        std::string("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND ") +
            kUserObjects +
            " ORDER BY CASE type WHEN 'table' THEN 1 WHEN 'index' THEN 2 WHEN 'view' "
            "THEN 3 WHEN 'trigger' THEN 4 ELSE 5 END, name");
    auto text = [&](int i) -> std::optional<std::string> {
      if (sqlite3_column_type(s.get(), i) != SQLITE_TEXT) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i)),
                         sqlite3_column_bytes(s.get(), i));
    };
    for (;;) {
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw util::Error(sqlite3_errmsg(db));
      schema.push_back({text(0).value_or(""), text(1), text(2)});
    }
  }
  refuse_tables_under_internal_names(db);
  // A virtual table (FTS5 and the like) is made by its own CREATE, which makes its shadow
  // tables: those are not made again as ordinary tables (which would break the index), only
  // given the source's rows, so the index comes back whole; the virtual table's own rows are
  // those. As the sqlite3 program's dumps write them.
  std::set<std::string> shadow, virtual_tables;
  try {
    for (const std::string& name :
         sqlite_texts(db,
                      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = "
                      "'shadow'"))
      shadow.insert(name);
    for (const std::string& name :
         sqlite_texts(db,
                      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = "
                      "'virtual'"))
      virtual_tables.insert(name);
  } catch (const util::Error&) {
    // An SQLite without the table list (before 3.37) knows no shadow tables.
  }
  // Virtual tables after the ordinary ones, each after the table its content option names
  // (an FTS4 `content=t` reads t's columns when it is made), so each finds what it reads.
  {
    std::vector<const SchemaRow*> ordinary, virtuals;
    for (const auto& row : schema) {
      if (row.type != "table") continue;
      (row.name && virtual_tables.count(*row.name) ? virtuals : ordinary).push_back(&row);
    }
    std::vector<SchemaRow> ordered;
    for (const SchemaRow* row : ordinary) ordered.push_back(*row);
    std::set<std::string> placed;
    for (const SchemaRow* row : ordinary)
      if (row->name) placed.insert(*row->name);
    std::map<std::string, const SchemaRow*> by_name;
    for (const SchemaRow* row : virtuals) by_name[*row->name] = row;
    std::function<void(const SchemaRow*, int)> place = [&](const SchemaRow* row, int depth) {
      if (placed.count(*row->name)) return;
      placed.insert(*row->name);
      const std::string content = content_table_of(row->sql.value_or(""));
      if (auto it = by_name.find(content); depth < 64 && it != by_name.end())
        place(it->second, depth + 1);
      ordered.push_back(*row);
    };
    for (const SchemaRow* row : virtuals) place(row, 0);
    for (const auto& row : schema)
      if (row.type != "table") ordered.push_back(row);
    schema = std::move(ordered);
  }
  std::vector<std::string> tables;
  for (const auto& row : schema)
    if (row.type == "table" && row.name) tables.push_back(*row.name);
  const std::int64_t n = static_cast<std::int64_t>(tables.size());
  const std::int64_t total = include_data ? 2 * n : n;

  // One transaction, as the sqlite3 program's dumps: the restore is all or nothing, and its
  // rows are written once rather than a commit each. Tables (and views) are dropped before
  // they are made, so a dump played twice gives what it gives once.
  out.line("PRAGMA foreign_keys=OFF;");
  out.line("BEGIN TRANSACTION;");
  // Tables, then their rows, then indexes, views and triggers: a trigger made before the rows
  // are played back would fire on each of them and change what the restore holds, and a
  // trigger on a view (INSTEAD OF) can only be made once its view exists.
  std::int64_t counter = 0;
  for (const auto& row : schema) {
    if (row.type != "table") continue;
    progress(counter++, total, row.name.value_or(""), "structure");
    if (!row.sql || (row.name && shadow.count(*row.name))) continue;
    if (row.name) out.line("DROP TABLE IF EXISTS " + quote_double_quoted_identifier(*row.name) + ";");
    out.line(*row.sql + ";");
  }
  if (include_data) {
    for (const std::string& table : tables) {
      progress(counter++, total, table, "data");
      if (virtual_tables.count(table)) continue;
      if (shadow.count(table))
        out.line("DELETE FROM " + quote_double_quoted_identifier(table) + ";");
      dump_sqlite_rows(db, table, out);
    }
    dump_sqlite_sequence(db, tables, out);
  }
  for (const auto& row : schema) {
    if (row.type == "table" || !row.sql) continue;
    if (row.type == "view" && row.name)
      out.line("DROP VIEW IF EXISTS " + quote_double_quoted_identifier(*row.name) + ";");
    out.line(*row.sql + ";");
  }
  if (include_data) dump_sqlite_statistics(db, out);
  dump_sqlite_header_numbers(db, out);
  out.line("COMMIT;");
  snapshot.end();
}

// ---- Redis section ----

namespace {

std::string reply_bytes(const redisReply* r) {
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
    return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_NIL) return {};
  throw util::Error("Response was of incompatible type: expected bytes");
}

std::int64_t reply_integer(const redisReply* r) {
  if (r->type == REDIS_REPLY_INTEGER) return r->integer;
  throw util::Error("Response was of incompatible type: expected an integer");
}

const redisReply* reply_array(const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY)
    throw util::Error("Response was of incompatible type: expected an array");
  return r;
}

void write_restore_line(redisContext* c, const std::string& key, std::int64_t ttl,
                        DumpOutput& out) {
  auto dumped = redis_command(c, {"DUMP", key}, RedisHeldAs::bytes);
  std::string payload = reply_bytes(dumped.get());
  std::string& text = out.text();
  text += "FERROWIND_RESTORE ";
  text += redis_quote_token(key);
  text += ' ';
  text += std::to_string(ttl > 0 ? ttl * 1000 : 0);
  text += ' ';
  text += util::base64_encode(payload);
  out.end_line();
}

// The words of a line written as tokens after the command and key; empty when the key has
// bytes that are not UTF-8 (the caller then writes the restore line).
bool all_utf8(const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (!util::is_valid_utf8(item)) return false;
  return true;
}

}  // namespace

void db_dump_redis(redisContext* c, const std::string& key, DumpOutput& out) {
  std::string type = redis_reply_text(redis_command(c, {"TYPE", key}).get());
  std::int64_t ttl = reply_integer(redis_command(c, {"TTL", key}).get());
  if (type == "none") return;

  // command word, then the items (already in token order), each written as a token.
  std::string command;
  std::vector<std::string> items;
  std::vector<std::string> scores;  // zset: one score per member
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;  // stream
  if (type == "string") {
    command = "SET";
    items.push_back(reply_bytes(redis_command(c, {"GET", key}, RedisHeldAs::bytes).get()));
  } else if (type == "hash") {
    command = "HSET";
    auto r = redis_command(c, {"HGETALL", key}, RedisHeldAs::bytes);
    for (size_t i = 0; i < reply_array(r.get())->elements; ++i)
      items.push_back(reply_bytes(r->element[i]));
  } else if (type == "list" || type == "set") {
    command = type == "list" ? "RPUSH" : "SADD";
    auto r = type == "list" ? redis_command(c, {"LRANGE", key, "0", "-1"}, RedisHeldAs::bytes)
                            : redis_command(c, {"SMEMBERS", key}, RedisHeldAs::bytes);
    for (size_t i = 0; i < reply_array(r.get())->elements; ++i)
      items.push_back(reply_bytes(r->element[i]));
  } else if (type == "zset") {
    command = "ZADD";
    auto r = redis_command(c, {"ZRANGE", key, "0", "-1", "WITHSCORES"}, RedisHeldAs::bytes);
    for (size_t i = 0; i + 1 < reply_array(r.get())->elements; i += 2) {
      items.push_back(reply_bytes(r->element[i]));
      std::string score = reply_bytes(r->element[i + 1]);
      double value = util::parse_double(score, util::BeyondRange::round).value_or(0);
      scores.push_back(shortest_decimal(value));
    }
  } else if (type == "stream") {
    command = "XADD";
    auto r = redis_command(c, {"XRANGE", key, "-", "+"}, RedisHeldAs::bytes);
    if (r->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 2 ||
            e->element[0]->type != REDIS_REPLY_STRING || e->element[1]->type != REDIS_REPLY_ARRAY)
          continue;
        std::vector<std::string> fields;
        const redisReply* list = e->element[1];
        for (size_t f = 0; f + 1 < list->elements; f += 2) {
          const redisReply* name = list->element[f];
          const redisReply* value = list->element[f + 1];
          if (name->type != REDIS_REPLY_STRING) break;
          fields.emplace_back(name->str, name->len);
          if (value->type == REDIS_REPLY_INTEGER)
            fields.push_back(std::to_string(value->integer));
          else if (value->type == REDIS_REPLY_STRING || value->type == REDIS_REPLY_STATUS)
            fields.emplace_back(value->str, value->len);
          else
            fields.push_back(json::dump(redis_value_to_json(value)));
        }
        entries.emplace_back(std::string(e->element[0]->str, e->element[0]->len),
                             std::move(fields));
      }
    }
  } else {
    write_restore_line(c, key, ttl, out);
    return;
  }

  bool utf8 = all_utf8(items);
  for (const auto& [id, fields] : entries) utf8 = utf8 && all_utf8(fields);
  if (!utf8) {
    // Replacement characters would change the value: the server's own serialised form keeps
    // every byte.
    write_restore_line(c, key, ttl, out);
    return;
  }

  std::string token = redis_quote_token(key);
  if (type == "stream") {
    for (const auto& [id, fields] : entries) {
      std::string& text = out.text();
      text += "XADD " + token + " " + redis_quote_token(id);
      for (const auto& f : fields) text += " " + redis_quote_token(f);
      out.end_line();
    }
  } else if (type == "string" || !items.empty()) {
    std::string& text = out.text();
    text += command + " " + token;
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += ' ';
      if (type == "zset") text += scores[i] + " ";
      text += redis_quote_token(items[i]);
    }
    out.end_line();
  }
  if (ttl > 0) out.line("EXPIRE " + token + " " + std::to_string(ttl));
}

// ---- the writer ----

std::string dump_header_text(std::string_view text) {
  // A line break would end the comment and make the rest of the name a statement of the file.
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

std::string db_dump_write(app::App& app, DbClientContext& context, const DumpRequest& request) {
  ConnectionSummary summary = read_summary(context, request.connection_id);
  DumpOutput out(request.target_path, request.options);
  out.line("-- Ferrowind database dump");
  out.line("-- connection_id: " + std::to_string(request.connection_id));
  out.line("-- database: " + dump_header_text(request.db_name));
  out.line(std::string("-- mode: ") + (request.include_data ? "structure_data" : "structure_only"));
  // The dump stops at the back end's end or when its caller leaves: its connect is ended, its
  // connection cut and the statement under way ended at the server (as one given up at a limit).
  std::stop_source ended;
  auto end_dump = [&ended] { ended.request_stop(); };
  std::stop_callback at_exit(DumpStops::of(app), end_dump);
  std::stop_callback caller_left(context.caller_gone, end_dump);
  const std::stop_token stop = ended.get_token();
  DumpProgress progress{&app, request.event, stop};
  const ConnectLimit limit{stop};
  auto ended_at_server = [&](CallerGoneCut& cut, auto&& section) {
    try {
      section();
    } catch (const util::Error& e) {
      throw util::Error(cut.after_failure(e.what()).text);
    }
  };
  const std::string& type = summary.type;
  try {
    if (type == "mysql") {
      auto params = mysql_options_for_connection(context, request.connection_id);
      auto connection = mysql_connect(params, request.db_name, limit);
      CallerGoneCut cut =
          cut_when_caller_gone(stop, connection.get(), &params, nullptr, nullptr, nullptr);
      ended_at_server(cut, [&] {
        db_dump_mysql(connection.get(), request.db_name, out, request.include_data, progress);
      });
    } else if (type == "redis") {
      std::uint8_t index = redis_db_index(request.db_name);
      auto record =
          db_client_resolve_password(context.secrets, context.credentials, request.connection_id);
      auto connection = redis_connect(redis_connect_params(record), true, index, limit);
      std::stop_callback cut(stop, [c = connection.get()] { redis_interrupt(c); });
      out.line("# Redis dump");
      out.line("SELECT " + std::to_string(index));
      if (request.include_data) {
        auto keys = redis_scan_keys(connection.get(), UINT64_MAX);
        std::int64_t n = static_cast<std::int64_t>(keys.size());
        for (std::int64_t i = 0; i < n; ++i) {
          progress(i + 1, n, keys[i], "data");
          db_dump_redis(connection.get(), keys[i], out);
        }
      }
    } else if (type == "sqlite") {
      std::string path = sqlite_check_file(summary.host.value_or(""));
      db::Connection database = sqlite_open_read_only(path);
      std::stop_callback cut(stop, [c = database.handle()] { sqlite3_interrupt(c); });
      db_dump_sqlite(database, out, request.include_data, progress);
    } else if (type == "postgresql") {
      auto params = postgres_params_for_connection(context, request.connection_id);
      auto connection = postgres_connect(params, request.db_name, limit);
      CallerGoneCut cut =
          cut_when_caller_gone(stop, nullptr, nullptr, connection.get(), nullptr, nullptr);
      ended_at_server(
          cut, [&] { db_dump_postgres(connection.get(), out, request.include_data, progress); });
    } else {
      throw util::Error(transfer_unsupported_type_text(type));
    }
    // Stopped once its last read was in: still never published.
    if (stop.stop_requested()) throw util::Error(kDumpStoppedText);
  } catch (const util::Error&) {
    // A dump that fails is never published: an earlier dump at the path stays as it was, and
    // no partial one stands under the name as if it were whole.
    if (context.caller_gone.stop_requested()) throw util::Error(std::string(kCallerGone));
    throw;
  }
  return util::to_valid_utf8(out.close());
}

}  // namespace halcyra::db_client
