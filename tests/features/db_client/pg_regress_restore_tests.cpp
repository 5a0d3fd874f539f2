// The database PostgreSQL's own regression suite builds (Debian's postgresql-15 sources, built by
// pg_regress_database.sh and kept between runs) dumped by the program and restored into two
// new databases, by our executor and by psql stopping at the first error: no statement fails,
// pg_dump --schema-only of each copy differs from the source's only in objects the dump named
// "skipped", and every relation's rows are the source's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"
#include "features/db_client/statements.hpp"

namespace halcyra::db_client {
namespace {

const std::string kSource = "halcyra_pg_regress";

platform::ChildResult pg_program(std::vector<std::string> argv,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
  platform::ChildOptions options;
  options.argv = std::move(argv);
  env["PGHOST"] = service("HALCYRA_TEST_POSTGRES_HOST");
  env["PGPORT"] = service("HALCYRA_TEST_POSTGRES_PORT");
  env["PGUSER"] = service("HALCYRA_TEST_POSTGRES_USER");
  env["PGPASSWORD"] = service("HALCYRA_TEST_POSTGRES_PASSWORD");
  for (auto& [key, value] : env) options.env.emplace_back(key, value);
  return platform::run_child_to_end(options, std::nullopt, std::chrono::minutes(10));
}

std::string psql_rows(const std::string& db, const std::string& sql) {
  platform::ChildResult run = pg_program({"psql", "-X", "-q", "-At", "-d", db, "-c", sql});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
  return run.stdout_bytes;
}

// pg_dump's entries of a schema, each its "-- Name: …" header with the text under it.
std::multiset<std::string> schema_entries(const std::string& db) {
  platform::ChildResult run = pg_program({"pg_dump", "--schema-only", "-d", db});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
  std::multiset<std::string> entries;
  std::string entry;
  for (const std::string& line : lines_of(run.stdout_bytes)) {
    if (line.rfind("\\restrict", 0) == 0 || line.rfind("\\unrestrict", 0) == 0) continue;
    if (line.rfind("-- Name: ", 0) == 0) {
      if (!entry.empty()) entries.insert(entry);
      entry.clear();
    }
    // pg_dump's comments and the settings it writes between entries are no part of them.
    if (line.rfind("-- Name: ", 0) != 0 && (line.rfind("--", 0) == 0 || line.rfind("SET ", 0) == 0))
      continue;
    if (line.empty()) continue;
    entry += line + "\n";
  }
  if (!entry.empty()) entries.insert(entry);
  return entries;
}

// The entry is of a skipped object or names what it stands on: "table public.ec1 (needs base
// type public.int8alias1)" covers ec1's entries and any entry naming public.int8alias1.
bool names_skipped(const std::string& entry, const std::vector<std::string>& skipped) {
  const std::string header = entry.substr(0, entry.find('\n'));
  std::string name = header.substr(9, header.find(';') - 9);
  if (auto paren = name.find('('); paren != std::string::npos) name = name.substr(0, paren);
  if (auto blank = name.rfind(' '); blank != std::string::npos) name = name.substr(blank + 1);
  for (const std::string& what : skipped) {
    // The object, then what it needs (or, for a kind skipped itself, the object only).
    std::string object = what.substr(0, what.find(" (needs "));
    std::string needs = what.size() > object.size() ? what.substr(object.size() + 8) : object;
    if (!needs.empty() && needs.back() == ')') needs.pop_back();
    auto last_word = [](std::string text) {
      if (auto paren = text.find('('); paren != std::string::npos) text = text.substr(0, paren);
      return text.substr(text.rfind(' ') + 1);
    };
    std::string own = last_word(object);
    const std::string short_own = own.substr(own.rfind('.') + 1);
    if (short_own == name || own == name) return true;
    const std::string needed = last_word(needs);
    if (needed.find('.') != std::string::npos && entry.find(needed) != std::string::npos)
      return true;
    if (needed.find('.') == std::string::npos && entry.find(" " + needed) != std::string::npos)
      return true;
  }
  return false;
}

// Each relation's own rows: their count and the md5 of their sorted text, one line each (as
// JSON objects: the same whatever the order of the columns).
std::string rows_by_relation(const std::string& db) {
  const std::string relations = psql_rows(
      db,
      "SELECT c.oid::regclass::text FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE c.relkind IN ('r', 'p', 'm') AND c.relispopulated AND n.nspname NOT "
      "IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname "
      "NOT LIKE 'pg_temp%' ORDER BY 1");
  std::string sql;
  for (const std::string& relation : lines_of(relations)) {
    if (relation.empty()) continue;
    sql += std::string(sql.empty() ? "" : " UNION ALL ") + "SELECT " +
           quote_sql_string_literal(relation, false) +
           " || ' ' || count(*) || ' ' || coalesce(md5(string_agg(pg_catalog.to_jsonb(x)::text, "
           "E'\\n' ORDER BY pg_catalog.to_jsonb(x)::text)), '') FROM ONLY " +
           relation + " x";
  }
  return sql.empty() ? "" : psql_rows(db, sql);
}

// The materialized views whose rows are not what their query gives now (a view over another
// refreshed after it): a script can only make them afresh, as the server's own dump does.
std::set<std::string> stale_materialized_views(const std::string& db) {
  std::set<std::string> stale;
  const std::string views = psql_rows(
      db,
      "SELECT c.oid::regclass::text || E'\\t' || replace(pg_get_viewdef(c.oid), E'\\n', ' ') "
      "FROM pg_class c WHERE "
      "c.relkind = 'm' AND c.relispopulated ORDER BY 1");
  for (const std::string& line : lines_of(views)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string query = line.substr(tab + 1);
    while (!query.empty() && (query.back() == ';' || query.back() == ' ')) query.pop_back();
    const std::string md5 = "coalesce(md5(string_agg(pg_catalog.to_jsonb(x)::text, E'\\n' ORDER "
                            "BY pg_catalog.to_jsonb(x)::text)), '')";
    const std::string name = line.substr(0, tab);
    if (psql_rows(db, "SELECT (SELECT " + md5 + " FROM " + name + " x) = (SELECT " + md5 +
                          " FROM (" + query + ") x)") != "t\n")
      stale.insert(name);
  }
  return stale;
}

TEST(PostgresRegressionDatabase, RestoresByTheExecutorAndByPsqlAsTheSource) {
  REAL_MATERIAL_OR_SKIP(material, "postgresql-15");
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  const std::filesystem::path regress = material / "src" / "test" / "regress";
  platform::ChildResult built = pg_program(
      {"bash", std::string(HALCYRA_PG_REGRESS_SCRIPT), regress.string(), kSource});
  ASSERT_EQ(built.exit_code, 0) << built.stdout_bytes << built.stderr_bytes;
  std::cout << built.stdout_bytes;

  DbClientApp t;
  halcyra::testing::TempDir dir;
  const std::int64_t id = t.create(server_form("POSTGRES", "postgresql"));
  const std::vector<std::string> copies = {test::unique("hal_regress_by_executor"),
                                           test::unique("hal_regress_by_psql")};
  for (const std::string& copy : copies) {
    psql_rows("postgres", "DROP DATABASE IF EXISTS \"" + copy + "\"");
    // As the source: C locale, UTF-8.
    psql_rows("postgres", "CREATE DATABASE \"" + copy +
                              "\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
  }
  struct DropCopies {
    const std::vector<std::string>& copies;
    ~DropCopies() {
      for (const std::string& copy : copies)
        psql_rows("postgres", "DROP DATABASE IF EXISTS \"" + copy + "\" WITH (FORCE)");
    }
  } drop_copies{copies};

  const std::size_t events_before = t.app.events().events().size();
  json::Json data = t.data("db_client_dump_database", {{"connectionId", id},
                                                       {"dbName", kSource},
                                                       {"outputDir", dir.path().string()},
                                                       {"mode", "structure_data"}});
  ASSERT_TRUE(data.is_object());
  const std::string file = data.value("filePath", std::string());
  ASSERT_FALSE(file.empty());
  std::vector<std::string> skipped;
  const auto events = t.app.events().events();
  for (std::size_t i = events_before; i < events.size(); ++i) {
    if (events[i].name != "dbClient:dumpProgress") continue;
    json::Json payload = json::parse(events[i].payload);
    if (payload.value("phase", "") == "skipped") skipped.push_back(payload.value("tableName", ""));
  }

  json::Json summary = t.data("db_client_execute_sql_file",
                              {{"connectionId", id}, {"dbName", copies[0]}, {"filePath", file}});
  EXPECT_EQ(summary["errors"], json::Json::array()) << json::dump(summary["errors"]);
  platform::ChildResult psql =
      pg_program({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", copies[1], "-f", file});
  EXPECT_EQ(psql.exit_code, 0) << psql.stderr_bytes.substr(0, 4000);

  const std::multiset<std::string> source_schema = schema_entries(kSource);
  std::size_t compared = 0;
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    const std::multiset<std::string> copy_schema = schema_entries(copy);
    std::vector<std::string> differing;
    for (const std::string& entry : source_schema)
      if (!copy_schema.count(entry)) differing.push_back("source only:\n" + entry);
    for (const std::string& entry : copy_schema)
      if (!source_schema.count(entry)) differing.push_back("copy only:\n" + entry);
    for (const std::string& entry : differing) {
      const std::string body = entry.substr(entry.find('\n') + 1);
      EXPECT_TRUE(names_skipped(body, skipped)) << entry;
    }
    compared += source_schema.size();
  }
  const std::string source_rows = rows_by_relation(kSource);
  const std::set<std::string> stale = stale_materialized_views(kSource);
  std::size_t relations = lines_of(source_rows).size();
  for (const std::string& copy : copies) {
    const std::vector<std::string> theirs = lines_of(rows_by_relation(copy));
    const std::set<std::string> have(theirs.begin(), theirs.end());
    for (const std::string& line : lines_of(source_rows)) {
      // A skipped table's rows go with it.
      const std::string relation = line.substr(0, line.find(' '));
      bool skipped_table = false;
      for (const std::string& what : skipped)
        skipped_table = skipped_table || what.rfind("table public." + relation + " ", 0) == 0 ||
                        what.rfind("table " + relation + " ", 0) == 0 ||
                        what.rfind("materialized view public." + relation + " ", 0) == 0;
      if (skipped_table || stale.count(relation)) continue;
      EXPECT_TRUE(have.count(line)) << copy << " lacks the rows of " << line;
    }
  }
  std::cout << "regression database: " << source_schema.size() << " schema entries compared "
            << compared / source_schema.size() << " times, " << relations
            << " relations' rows compared (" << stale.size()
            << " materialized views older than their query left out), " << skipped.size()
            << " objects named skipped, " << summary.value("total", 0) << " statements run by the executor\n";
  for (const std::string& what : skipped) std::cout << "  skipped: " << what << "\n";
}

}  // namespace
}  // namespace halcyra::db_client
