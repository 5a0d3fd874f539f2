// SQLite database files of saved connections: the file check, the opens, the query routine
// and the change road of a run.
#pragma once

#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "features/db_client/values.hpp"

namespace halcyra::db_client {

// The trimmed path of an existing regular file ending .db, .sqlite or .sqlite3.
std::string sqlite_check_file(const std::string& path);

db::Connection sqlite_open_read_only(const std::string& path);
db::Connection sqlite_open_read_write(const std::string& path);

// Runs the first statement of the text and collects its rows; no values are bound.
// With a sink, the rows go to it as they are written (RowsWriter::Sink).
RowSet sqlite_rows_to_json(db::Connection& connection, const std::string& statement,
                           RowsWriter::Sink* sink = nullptr);

struct SqliteChange {
  std::int64_t changes = 0;
  std::int64_t last_id = 0;
};
// Runs the first statement of the text inside BEGIN DEFERRED ... COMMIT; a statement that
// yields a row fails (and is rolled back).
SqliteChange sqlite_execute_change(db::Connection& connection, const std::string& statement);

}  // namespace halcyra::db_client
