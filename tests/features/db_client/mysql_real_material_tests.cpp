// MariaDB dumps of the tables MariaDB's own test suite builds (mysql-test/main of the server's
// source package): each file's statements run in a database of their own, and wherever the file
// drops its tables the database is dumped, played into another by the project's executor and by
// the mariadb program, and every table compared by its definition and its checksum.
//
// The files: type_float.test (FLOAT and DOUBLE columns at their extremes), check_constraint.test
// (rows stored while the checks were off), type_enum.test (ENUMs with a member '' and the error
// value) and type_datetime.test (dates, ALLOW_INVALID_DATES among the modes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "features/db_client/servers.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {
namespace {

// mysqltest's own commands, which are no SQL.
// clang-format off
const std::set<std::string> kCommands = {
    "let", "eval", "echo", "source", "connect", "connection", "disconnect", "disable_warnings",
    "enable_warnings", "disable_query_log", "enable_query_log", "disable_result_log",
    "enable_result_log", "error", "replace_column", "replace_result", "replace_regex",
    "sorted_result", "vertical_results", "horizontal_results", "if", "while", "}", "{", "dec",
    "inc", "perl", "exit", "die", "send", "reap", "sleep", "real_sleep", "remove_file",
    "write_file", "append_file", "cat_file", "copy_file", "move_file", "file_exists",
    "disable_abort_on_error", "enable_abort_on_error", "disable_ps_protocol",
    "enable_ps_protocol", "disable_view_protocol", "enable_view_protocol",
    "disable_metadata", "enable_metadata", "show_warnings", "skip", "end", "query_get_value",
    "send_eval", "exec", "system", "delimiter", "lowercase_result", "disable_info",
    "enable_info", "character_set", "disable_service_connection", "enable_service_connection",
    "disable_cursor_protocol", "enable_cursor_protocol", "change_user"};
// clang-format on

std::string first_word(const std::string& statement) {
  std::size_t i = 0;
  while (i < statement.size() && std::isspace(static_cast<unsigned char>(statement[i]))) ++i;
  std::size_t j = i;
  while (j < statement.size() && !std::isspace(static_cast<unsigned char>(statement[j])) &&
         statement[j] != '(' && statement[j] != ';')
    ++j;
  return util::to_ascii_lower(statement.substr(i, j - i));
}

// The SQL statements of a mysqltest file, in order: its own commands, comments and statements
// that leave the test's database (USE, databases, server-wide settings) left out.
std::vector<std::string> mysqltest_statements(const std::string& text) {
  std::vector<std::string> out;
  std::string delimiter = ";";
  std::string current;
  for (std::string_view line_view : util::split_text_lines(text)) {
    std::string line(line_view);
    std::string trimmed(util::trim_unicode(line));
    if (current.empty()) {
      if (trimmed.empty() || trimmed[0] == '#') continue;
      if (trimmed.rfind("--", 0) == 0) {
        const std::string command(util::trim_unicode(trimmed.substr(2)));
        if (first_word(command) == "delimiter") {
          std::string rest(util::trim_unicode(command.substr(9)));
          if (!rest.empty()) delimiter = rest;
        }
        continue;
      }
      if (first_word(trimmed) == "delimiter") {
        std::string rest(util::trim_unicode(trimmed.substr(trimmed.find_first_of(" \t") + 1)));
        if (rest.size() > delimiter.size() &&
            rest.compare(rest.size() - delimiter.size(), delimiter.size(), delimiter) == 0)
          rest.resize(rest.size() - delimiter.size());
        if (!rest.empty()) delimiter = std::string(util::trim_unicode(rest));
        continue;
      }
    }
    current += line;
    current += '\n';
    std::string end(util::trim_unicode(current));
    if (end.size() >= delimiter.size() &&
        end.compare(end.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      end.resize(end.size() - delimiter.size());
      current.clear();
      std::string word = first_word(end);
      if (word == "query_vertical" || word == "sorted_result") {
        end = std::string(util::trim_unicode(end.substr(end.find(word) + word.size())));
        word = first_word(end);
      }
      if (kCommands.count(word) || word.empty() || word[0] == '$' || word[0] == '-') continue;
      const std::string lower = util::to_ascii_lower(end);
      if (word == "use" || lower.find("database") != std::string::npos ||
          lower.find("schema ") != std::string::npos || lower.find("set global") == 0 ||
          lower.find("@@global") != std::string::npos || word == "flush" || word == "kill" ||
          word == "shutdown" || word == "lock" || word == "unlock" || word == "install" ||
          word == "uninstall" || word == "grant" || word == "revoke" || word == "handler" ||
          lower.find("create user") == 0 || lower.find("drop user") == 0 ||
          lower.find("into outfile") != std::string::npos ||
          lower.find("load data") != std::string::npos || word == "xa" || word == "backup")
        continue;
      out.push_back(end);
    }
  }
  return out;
}

bool drops_tables(const std::string& statement) {
  const std::string lower = util::to_ascii_lower(statement);
  return lower.rfind("drop table", 0) == 0 || lower.rfind("drop temporary", 0) == 0 ||
         lower.rfind("drop view", 0) == 0;
}

struct MysqlRealMaterial : ::testing::Test {
  DbClientApp t;
  halcyra::testing::TempDir dir;
  std::string db = unique("hal_mreal");
  std::string dst = unique("hal_mreal_dst");
  std::int64_t id = 0;
  std::size_t snapshots = 0, tables_compared = 0;

  void SetUp() override {
    ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
    id = t.create(server_form("MYSQL", "mysql"));
  }
  void TearDown() override { t.drop_databases(id, "mysql", {db, dst}); }

  json::Json rows(MysqlConnection& c, const std::string& sql) {
    return mysql_rows_to_json(c.get(), sql).rows_json();
  }
  // Each base table by its definition and its checksum.
  json::Json described(const std::string& in) {
    MysqlConnection c = mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), in);
    mysql_execute_discard(c.get(), "SET SESSION sql_mode = ''");
    json::Json out = json::Json::object();
    for (const auto& row : rows(c, "SELECT table_name AS name FROM information_schema.tables "
                                   "WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE' "
                                   "ORDER BY table_name")) {
      const std::string name = row["name"];
      const std::string quoted = quote_mysql_identifier(name);
      try {
        std::string create = rows(c, "SHOW CREATE TABLE " + quoted)[0]["Create Table"];
        out[name]["create"] = create;
        out[name]["checksum"] = rows(c, "CHECKSUM TABLE " + quoted)[0]["Checksum"];
      } catch (const std::exception& e) {
        out[name]["unreadable"] = e.what();
      }
    }
    return out;
  }

  // The database dumped, played by the executor and by the mariadb program, and compared.
  void compare(const std::string& where) {
    const json::Json before = described(db);
    if (before.empty()) return;
    ++snapshots;
    for (const auto& [name, table] : before.items())
      if (table.contains("unreadable")) return;  // the dump names it; nothing to compare
    json::Json reply = t.call("db_client_dump_database", {{"connectionId", id},
                                                          {"dbName", db},
                                                          {"outputDir", dir.path().string()},
                                                          {"mode", "structure_data"}});
    ASSERT_EQ(reply["success"], true) << where << ": " << json::dump(reply);
    const std::string file = reply["data"]["filePath"];
    for (bool client : {false, true}) {
      SCOPED_TRACE(where + (client ? ", mariadb" : ", executor"));
      t.fresh_databases(id, "mysql", {dst});
      if (client) {
        const std::string k = "HALCYRA_TEST_MYSQL_";
        platform::ChildOptions cli;
        cli.argv = {"mariadb", "--host=" + test::service(k + "HOST"),
                    "--port=" + test::service(k + "PORT"), "--user=" + test::service(k + "USER"),
                    "--password=" + test::service(k + "PASSWORD"), dst};
        platform::ChildResult run =
            platform::run_child_to_end(cli, util::read_file(file), std::chrono::minutes(2));
        EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
      } else {
        json::Json summary = t.data("db_client_execute_sql_file",
                                    {{"connectionId", id}, {"dbName", dst}, {"filePath", file}});
        EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary);
      }
      const json::Json after = described(dst);
      for (const auto& [name, table] : before.items()) {
        ++tables_compared;
        EXPECT_EQ(json::dump(after.value(name, json::Json())), json::dump(table)) << name;
      }
    }
    std::filesystem::remove(file);
  }

  void run_file(const std::filesystem::path& path, std::size_t& statements) {
    SCOPED_TRACE(path.filename().string());
    t.fresh_databases(id, "mysql", {db});
    MysqlConnection c = mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), db);
    std::size_t index = 0, ran = 0;
    constexpr std::size_t kSnapshotsPerFile = 12;
    const std::size_t at_start = snapshots;
    for (const std::string& statement : mysqltest_statements(util::read_file(path))) {
      ++index;
      if (drops_tables(statement) && snapshots - at_start < kSnapshotsPerFile) {
        compare(path.filename().string() + " before statement " + std::to_string(index));
        if (::testing::Test::HasFatalFailure()) return;
      }
      try {
        mysql_rows_to_json(c.get(), statement);
        ++ran;
      } catch (const std::exception&) {
        // An error the file expects (its --error lines), or a statement of another setting.
      }
    }
    compare(path.filename().string() + " at its end");
    statements += ran;
  }
};

TEST_F(MysqlRealMaterial, TablesOfTheServersOwnTestsRestoreEqual) {
  REAL_MATERIAL_OR_SKIP(root, "mariadb");
  const std::filesystem::path main = root / "mysql-test" / "main";
  std::size_t statements = 0, files = 0;
  for (const char* name :
       {"type_float.test", "check_constraint.test", "type_enum.test", "type_datetime.test"}) {
    if (!std::filesystem::exists(main / name)) continue;
    ++files;
    run_file(main / name, statements);
    if (HasFatalFailure()) return;
  }
  std::printf("files: %zu, statements run: %zu, snapshots: %zu, tables compared: %zu\n", files,
              statements, snapshots, tables_compared);
  EXPECT_EQ(files, 4u);
  EXPECT_GT(tables_compared, 20u);
}

}  // namespace
}  // namespace halcyra::db_client
