// SQLite dumps of the databases SQLite's own test suite builds (test/*.test of the sqlite3 source
// package): the SQL of each file's blocks run in one database, which is then dumped, played into
// new files by the project's executor and by the sqlite3 program, and compared with its source:
// every object, every table's rows with their rowids, and every full-text query of the file.
//
// The files: fts4content.test (FTS4 tables over content tables of other names, rows missing from
// them, content tables that are virtual), analyze.test (ANALYZE's statistics), without_rowid1.test
// (tables with and without rowids) and autoinc.test (AUTOINCREMENT counters, and a table of the
// user's own named sqlite_sequence, which the dump must name).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "features/db_client/statements.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;

// The SQL of a Tcl test file: the braced text after `execsql`, `catchsql`, `db eval` and the
// name of a `do_execsql_test` or `do_catchsql_test`.
std::vector<std::string> tcl_sql_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t best = std::string::npos;
    std::size_t after = 0;
    for (const std::string opener :
         {"do_execsql_test ", "do_catchsql_test ", "execsql {", "catchsql {", "db eval {"}) {
      std::size_t found = text.find(opener, at);
      if (found < best) {
        best = found;
        after = found + opener.size();
        if (opener.back() == '{') --after;
      }
    }
    if (best == std::string::npos) break;
    std::size_t open = text.find('{', after);
    // The do_* forms name the test first (a word without braces on the same line).
    if (open == std::string::npos || text.find('\n', after) < open) {
      at = after;
      continue;
    }
    int depth = 0;
    std::size_t i = open;
    for (; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
    }
    if (i >= text.size()) break;
    blocks.push_back(text.substr(open + 1, i - open - 1));
    at = i + 1;
  }
  return blocks;
}

struct Database {
  sqlite3* db = nullptr;
  explicit Database(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Database() { sqlite3_close(db); }
  // The rows of a statement as text lines, or its error.
  std::vector<std::string> lines(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK || !s) {
      out.push_back(std::string("error: ") + sqlite3_errmsg(db));
      sqlite3_finalize(s);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const int type = sqlite3_column_type(s, i);
        line += std::to_string(type) + ":";
        if (type == SQLITE_FLOAT) {
          char buffer[40];
          std::snprintf(buffer, sizeof buffer, "%a", sqlite3_column_double(s, i));
          line += buffer;
        } else if (type != SQLITE_NULL) {
          line.append(static_cast<const char*>(sqlite3_column_blob(s, i)),
                      static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
        line += "|";
      }
      out.push_back(line);
    }
    if (rc != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_finalize(s);
    return out;
  }
};

// What a database holds: its objects, each table's rows with their rowids (sorted), its header
// numbers, and the answers of the queries given.
std::vector<std::string> contents(const std::string& path, const std::vector<std::string>& queries,
                                  std::size_t& cells) {
  Database d(path);
  std::vector<std::string> out =
      d.lines("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  // The schema table itself is compared above, without the pages its objects took.
  for (const std::string& line : d.lines("SELECT name, type, wr FROM pragma_table_list "
                                         "WHERE schema = 'main' AND name <> 'sqlite_schema' "
                                         "ORDER BY name")) {
    const std::string name = line.substr(2, line.find('|') - 2);
    const bool ordinary = line.find("|3:table|") != std::string::npos;
    const bool rowid = line.find("|1:0|") != std::string::npos;
    const std::string quoted = quote_double_quoted_identifier(name);
    std::vector<std::string> rows =
        d.lines(ordinary && rowid ? "SELECT _rowid_, * FROM " + quoted : "SELECT * FROM " + quoted);
    std::sort(rows.begin(), rows.end());
    out.push_back("table " + name);
    cells += rows.size();
    out.insert(out.end(), rows.begin(), rows.end());
  }
  for (const char* pragma : {"PRAGMA user_version", "PRAGMA application_id"})
    for (const std::string& line : d.lines(pragma)) out.push_back(line);
  for (const std::string& query : queries) {
    out.push_back("query " + query);
    for (const std::string& line : d.lines(query)) {
      out.push_back(line);
      ++cells;
    }
  }
  return out;
}

// The first line where two contents part, for a failure's message; empty when they agree.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    const std::string a = i < got.size() ? got[i] : "(nothing)";
    const std::string b = i < expected.size() ? expected[i] : "(nothing)";
    if (a != b) return "line " + std::to_string(i) + ": copy has\n  " + a + "\nsource has\n  " + b;
  }
  return {};
}

TEST(SqliteRealMaterial, DatabasesOfSqlitesOwnTestsRestoreAsTheirSource) {
  REAL_MATERIAL_OR_SKIP(root, "sqlite3");
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::size_t files = 0, statements = 0, queries_compared = 0, cells = 0, refused = 0;
  for (const char* name : {"fts4content.test", "analyze.test", "analyze3.test", "analyze8.test",
                           "without_rowid1.test", "autoinc.test"}) {
    const fs::path source_file = root / "test" / name;
    if (!fs::exists(source_file)) continue;
    SCOPED_TRACE(name);
    ++files;
    const std::string source = (dir.path() / (std::string(name) + ".db")).string();
    std::vector<std::string> queries;
    {
      Database d(source);
      for (const std::string& block : tcl_sql_blocks(util::read_file(source_file))) {
        for (const std::string& statement : sql_split_statements(block, SqlDialect::sqlite)) {
          const std::string lower = util::to_ascii_lower(statement);
          // Nothing outside the file: no other database attached, no file written, no
          // extension loaded; Tcl's own variables are no SQL.
          if (lower.find("attach") != std::string::npos ||
              lower.find("vacuum") != std::string::npos ||
              lower.find("load_extension") != std::string::npos ||
              statement.find('$') != std::string::npos || lower.find("[") != std::string::npos)
            continue;
          if (sqlite3_exec(d.db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            ++statements;
          if (lower.find("match") != std::string::npos && lower.find("select") == 0)
            queries.push_back(statement);
        }
      }
      sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // A file that damages its database on purpose (a schema made malformed through the
    // writable schema) leaves one a dump refuses in SQLite's words.
    const bool sound =
        Database(source).lines("PRAGMA quick_check") == std::vector<std::string>{"3:ok|"};
    std::int64_t id = t.create({{"name", name}, {"type", "sqlite"}, {"host", source}});
    json::Json reply = t.call("db_client_dump_database", {{"connectionId", id},
                                                          {"dbName", "main"},
                                                          {"outputDir", dir.path().string()},
                                                          {"mode", "structure_data"}});
    if (reply["success"] != true) {
      // The refusals a dump may answer here: a database the file damaged, or a table of the
      // user's own under the name SQLite keeps for its counters.
      const std::string error = reply.value("error", std::string());
      EXPECT_TRUE(!sound || error.find("sqlite_sequence") != std::string::npos)
          << json::dump(reply);
      ++refused;
      std::printf("%s: the dump refused: %s\n", name, error.c_str());
      continue;
    }
    EXPECT_TRUE(sound) << "a damaged database was dumped";
    const std::string dump = reply["data"]["filePath"];
    const std::vector<std::string> before = contents(source, queries, cells);
    queries_compared += queries.size();

    const std::string by_executor = (dir.path() / (std::string(name) + "-executor.db")).string();
    Database(by_executor).lines("SELECT 1");
    std::int64_t copy_id = t.create(
        {{"name", std::string(name) + " copy"}, {"type", "sqlite"}, {"host", by_executor}});
    json::Json summary =
        t.data("db_client_execute_sql_file",
               {{"connectionId", copy_id}, {"dbName", "main"}, {"filePath", dump}});
    EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
    EXPECT_EQ(first_difference(contents(by_executor, queries, cells), before), "");

    const std::string by_cli = (dir.path() / (std::string(name) + "-cli.db")).string();
    platform::ChildOptions cli;
    cli.argv = {"sqlite3", "-bail", by_cli};
    platform::ChildResult run =
        platform::run_child_to_end(cli, util::read_file(dump), std::chrono::minutes(2));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
    EXPECT_EQ(first_difference(contents(by_cli, queries, cells), before), "");
    for (const std::string& copy : {by_executor, by_cli})
      EXPECT_EQ(Database(copy).lines("PRAGMA integrity_check"), std::vector<std::string>{"3:ok|"})
          << copy;
  }
  std::printf(
      "files: %zu, statements run: %zu, full-text queries compared: %zu, rows and "
      "answers compared: %zu, dumps refused: %zu\n",
      files, statements, queries_compared, cells, refused);
  EXPECT_EQ(files, 6u);
}

}  // namespace
}  // namespace halcyra::db_client
