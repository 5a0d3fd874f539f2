#include "features/db_client/sqlite_driver.hpp"

#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include "db/errors.hpp"
#include "platform/serve/client_sockets.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, Finalize>;

[[noreturn]] void throw_sqlite(sqlite3* db) {
  throw util::Error(sqlite3_errmsg(db));
}

// Prepares the first statement of the text; the rest is ignored. A text without a statement
// gives a null handle.
StatementHandle prepare_first(sqlite3* db, const std::string& text) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    throw_sqlite(db);
  }
  return StatementHandle(raw);
}

void require_no_parameters(sqlite3_stmt* statement) {
  int needed = sqlite3_bind_parameter_count(statement);
  if (needed > 0)
    throw util::Error("Wrong number of parameters passed to query. Got 0, needed " +
                      std::to_string(needed));
}

// One lookup of the cell, then the value's own accessors: each sqlite3_column_* call finds
// the cell again and checks the connection's state, five times a row.
void write_cell(RowsWriter& writer, sqlite3_stmt* s, int i) {
  sqlite3_value* cell = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(cell)) {
    case SQLITE_INTEGER:
      return writer.integer(i, static_cast<std::int64_t>(sqlite3_value_int64(cell)));
    case SQLITE_FLOAT:
      return writer.real(i, sqlite3_value_double(cell));
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
      return writer.text(i, std::string_view(text ? text : "", sqlite3_value_bytes(cell)));
    }
    case SQLITE_BLOB: {
      auto blob = static_cast<const char*>(sqlite3_value_blob(cell));
      std::string_view bytes(blob ? blob : "", sqlite3_value_bytes(cell));
      return writer.value(i, json::Json(util::base64_encode(bytes)));
    }
    default:
      return writer.null(i);
  }
}

// A statement of the user's file stops once the back end's end has begun (asked every few
// thousand steps of SQLite's machine), as a server's connection is cut then.
int stop_at_the_end(void*) { return platform::client_sockets_ended() ? 1 : 0; }

db::Connection open_with(const std::string& path, int flags) {
  try {
    db::Connection connection = db::Connection::open(path, flags, kBusyTimeoutMs);
    sqlite3_progress_handler(connection.handle(), 4096, stop_at_the_end, nullptr);
    return connection;
  } catch (const db::SqliteError& e) {
    throw util::Error(e.what());
  }
}

}  // namespace

std::string sqlite_check_file(const std::string& path) {
  // The file as named: "t.db " is another file than "t.db" (saved connections that named a
  // file only trimmed were brought to its name when the store was opened).
  std::string file = util::name_as_given(path);
  if (file.empty()) throw util::Error("SQLite 需要选择数据库文件");
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) throw util::Error("SQLite 文件不存在");
  if (!std::filesystem::is_regular_file(status)) {
    // A named pipe or a device is said as what it is; SQLite would write into it.
    if (!std::filesystem::is_directory(status)) {
      try {
        util::refuse_special_file(file);
      } catch (const util::NotRegularFileError& e) {
        throw util::Error(e.what());
      } catch (const util::FileError&) {
      }
    }
    throw util::Error("SQLite 仅允许选择数据库文件（不能选择目录）");
  }
  std::string file_name = std::filesystem::path(file).filename().string();
  auto dot = file_name.rfind('.');
  std::string extension =
      dot == std::string::npos || dot == 0 ? "" : util::to_ascii_lower(file_name.substr(dot + 1));
  if (extension != "db" && extension != "sqlite" && extension != "sqlite3")
    throw util::Error("SQLite 仅允许选择 .db / .sqlite / .sqlite3 文件");
  return file;
}

db::Connection sqlite_open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY);
}

db::Connection sqlite_open_read_write(const std::string& path) {
  return open_with(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

RowSet sqlite_rows_to_json(db::Connection& connection, const std::string& text,
                           RowsWriter::Sink* sink) {
  sqlite3* db = connection.handle();
  StatementHandle statement = prepare_first(db, text);
  RowSet result;
  if (!statement) return result;
  require_no_parameters(statement.get());
  sqlite3_stmt* s = statement.get();
  int count = sqlite3_column_count(s);
  for (int i = 0; i < count; ++i) result.columns.emplace_back(sqlite3_column_name(s, i));
  RowsWriter writer(result.columns, sink);
  result.columns = writer.columns();
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_sqlite(db);
    writer.begin_row();
    for (int i = 0; i < count; ++i) write_cell(writer, s, i);
    writer.end_row();
  }
  result.row_count = writer.row_count();
  result.rows_text = writer.finish();
  return result;
}

SqliteChange sqlite_execute_change(db::Connection& connection, const std::string& text) {
  sqlite3* db = connection.handle();
  auto run = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db);
  };
  auto roll_back = [&] {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  run("BEGIN DEFERRED");
  try {
    StatementHandle statement = prepare_first(db, text);
    if (!statement) throw util::Error(sqlite3_errstr(SQLITE_MISUSE));
    require_no_parameters(statement.get());
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) throw util::Error(util::kExecuteReturnedResults);
    if (rc != SQLITE_DONE) throw_sqlite(db);
    statement.reset();
    run("COMMIT");
  } catch (...) {
    roll_back();
    throw;
  }
  return {sqlite3_changes(db), sqlite3_last_insert_rowid(db)};
}

}  // namespace halcyra::db_client
