// Every foreign key of the schema start-up makes leads an index: deleting a parent row
// otherwise reads the whole child table to find the rows still naming it (a plan does not show
// that read, so no plan check would see it). Checked from PRAGMA foreign_key_list and
// PRAGMA index_list of a fresh data folder's database, and the check itself on planted schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/query_plans.hpp"
#include "tests/db/db_test_support.hpp"

namespace halcyra::db::test {
namespace {

std::vector<std::string> texts_of(Connection& db, const std::string& sql, int column) {
  std::vector<std::string> out;
  db.prepare(sql).for_each([&](const Row& row) {
    out.push_back(row.is_null(column) ? "" : row.get<std::string>(column));
  });
  return out;
}

// "CHILD(COLUMNS) references PARENT" for every foreign key whose child columns are not the
// leading columns (in any order) of an index of the child table or its integer primary key.
std::vector<std::string> unindexed_foreign_keys(Connection& db) {
  std::vector<std::string> found;
  for (const std::string& table :
       texts_of(db,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name",
                0)) {
    // The leading columns of every index, and the integer primary key (the rowid) alone.
    std::vector<std::vector<std::string>> indexed;
    for (const std::string& index : texts_of(db, "PRAGMA index_list(\"" + table + "\")", 1))
      indexed.push_back(texts_of(db, "PRAGMA index_info(\"" + index + "\")", 2));
    std::vector<std::string> key_columns;
    bool integer_key = false;
    db.prepare("PRAGMA table_info(\"" + table + "\")").for_each([&](const Row& row) {
      if (row.get<std::int64_t>(5) == 0) return;
      key_columns.push_back(row.get<std::string>(1));
      std::string type = row.get<std::string>(2);
      std::transform(type.begin(), type.end(), type.begin(), ::toupper);
      integer_key = type == "INTEGER";
    });
    if (key_columns.size() == 1 && integer_key) indexed.push_back(key_columns);

    std::map<std::int64_t, std::pair<std::string, std::vector<std::string>>> keys;
    db.prepare("PRAGMA foreign_key_list(\"" + table + "\")").for_each([&](const Row& row) {
      auto& key = keys[row.get<std::int64_t>(0)];
      key.first = row.get<std::string>(2);
      key.second.push_back(row.get<std::string>(3));
    });
    for (const auto& [id, key] : keys) {
      const std::set<std::string> child(key.second.begin(), key.second.end());
      const bool led = std::any_of(indexed.begin(), indexed.end(), [&](const auto& columns) {
        if (columns.size() < child.size()) return false;
        return std::set<std::string>(columns.begin(), columns.begin() + child.size()) == child;
      });
      if (led) continue;
      std::string columns;
      for (const std::string& column : key.second)
        columns += (columns.empty() ? "" : ", ") + column;
      found.push_back(table + "(" + columns + ") references " + key.first);
    }
  }
  return found;
}

using ForeignKeyIndexes = DatabaseTest;

TEST_F(ForeignKeyIndexes, EveryForeignKeyOfAFreshDatabaseLeadsAnIndex) {
  Connection db = open_main_database(data_dir());
  EXPECT_EQ(unindexed_foreign_keys(db), std::vector<std::string>{});
}

TEST_F(ForeignKeyIndexes, TheCheckFindsAPlantedMissingIndex) {
  Connection db = open_main_database(data_dir());
  // An index dropped from the real schema, and keys led only in part, or not at the front.
  db.execute_batch(R"sql(
DROP INDEX idx_file_history_file_latest;
CREATE TABLE planted_parent (a INTEGER, b INTEGER, PRIMARY KEY (a, b));
CREATE TABLE planted_pair (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER,
    FOREIGN KEY (a, b) REFERENCES planted_parent(a, b));
CREATE INDEX planted_pair_a ON planted_pair(a);
CREATE TABLE planted_behind (id INTEGER PRIMARY KEY, other TEXT, project_id TEXT
    REFERENCES projects(project_id));
CREATE INDEX planted_behind_other ON planted_behind(other, project_id);
-- Led: by an index in the other order, by the rowid, by a unique column.
CREATE TABLE planted_led (x INTEGER PRIMARY KEY REFERENCES files(file_id), a INTEGER,
    b INTEGER, c TEXT UNIQUE REFERENCES projects(project_id),
    FOREIGN KEY (a, b) REFERENCES planted_parent(a, b));
CREATE INDEX planted_led_ba ON planted_led(b, a, x);)sql");
  EXPECT_EQ(unindexed_foreign_keys(db),
            (std::vector<std::string>{"file_history(file_id) references files",
                                      "planted_behind(project_id) references projects",
                                      "planted_pair(a, b) references planted_parent"}));
}

// The indexes are also what the lookups use: the plans of the statements that deleting a
// project or a conversation and reading a file's latest version run search, never scan.
TEST_F(ForeignKeyIndexes, ParentLookupsSearchTheChildIndexes) {
  Connection db = open_main_database(data_dir());
  struct Case {
    const char* sql;
    const char* step;
  };
  const Case cases[] = {
      {"SELECT history_id FROM file_history WHERE file_id = ?1 AND is_latest = 1",
       "SEARCH file_history USING COVERING INDEX idx_file_history_file_latest (file_id=? AND "
       "is_latest=?)"},
      {"DELETE FROM operation_files WHERE conversation_id = ?1",
       "SEARCH operation_files USING COVERING INDEX idx_operation_files_conversation "
       "(conversation_id=?)"},
      {"UPDATE requirements SET status = 'x' WHERE conversation_id = ?1 AND task_id = ?2",
       "SEARCH requirements USING INDEX idx_requirements_conversation_task (conversation_id=? "
       "AND task_id=?)"},
      {"SELECT conversation_id FROM conversations WHERE user_id = ?1 AND project_id = ?2 ORDER "
       "BY updated_at DESC",
       "SEARCH conversations USING INDEX idx_conversations_project_user_updated (project_id=? "
       "AND user_id=?)"},
      {"DELETE FROM api_environment_variables WHERE environment_id = ?1",
       "SEARCH api_environment_variables USING COVERING INDEX "
       "idx_api_environment_variables_environment (environment_id=?)"},
      {"DELETE FROM reading_annotations WHERE chapter_id = ?1",
       "SEARCH reading_annotations USING COVERING INDEX idx_reading_annotations_chapter_id "
       "(chapter_id=?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query_plan(db, c.sql), std::vector<std::string>{c.step});
  }
}

}  // namespace
}  // namespace halcyra::db::test
