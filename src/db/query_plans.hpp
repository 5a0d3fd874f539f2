// The query plans of the statements the back end prepares, recorded while the test suite runs
// so that a check after it (scripts/check-query-plans) can refuse a store's full scan of a table
// that grows with the user's data.
//
// Recording is on when the environment variable HALCYRA_QUERY_PLANS names a folder when the
// first statement is prepared (the suite sets it for every test). Then every statement the
// database layer prepares (Statement, and each statement of Connection::execute_batch) is
// explained once per process and place: a plan with a SCAN step is appended as one JSON line
// {"sql", "file", "line", "function", "database", "plan", "tables" (the scanned names that are
// tables of the database), "process"} to a file of the process's own in that folder. Nothing is recorded otherwise, and no failure of the recording reaches
// the caller.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace halcyra::db {

class Connection;

// The detail lines of "EXPLAIN QUERY PLAN sql" on the connection, in SQLite's order ("SEARCH f
// USING INDEX idx_files_project_path (project_id=?)", "SCAN h", ...). Throws SqliteError when
// the statement cannot be prepared.
std::vector<std::string> query_plan(Connection& connection, std::string_view sql);

namespace query_plans {

bool recording() noexcept;
// The statement just prepared on the connection, prepared at `where`.
void note(sqlite3* connection, sqlite3_stmt* statement, const std::source_location& where) noexcept;
// Every statement of a batch that has just run on the connection.
void note_batch(sqlite3* connection, std::string_view sql,
                const std::source_location& where) noexcept;

namespace testing {
// Records into this folder from now on (none: recording off), forgetting what was recorded
// before, so a test can look at the plans of its own statements; with every_plan, plans with no
// SCAN step too. Answers the folder in use before, for putting it back.
std::optional<std::string> record_to(std::optional<std::string> folder, bool every_plan = false);
}  // namespace testing

}  // namespace query_plans
}  // namespace halcyra::db
