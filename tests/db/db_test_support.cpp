#include "tests/db/db_test_support.hpp"

namespace halcyra::db::test {

void DatabaseTest::write_legacy_database(std::string_view sql) const {
  write_legacy_database(sql, data_dir());
}

void DatabaseTest::write_legacy_database(std::string_view sql, const std::string& data_dir) const {
  std::filesystem::create_directories(database_folder(data_dir));
  Connection legacy = Connection::open(database_file(data_dir));
  legacy.execute_batch(sql);
}

std::vector<std::string> column_texts(Connection& db, std::string_view sql) {
  std::vector<std::string> values;
  db.prepare(sql).for_each([&](const Row& row) {
    switch (row.type(0)) {
      case SQLITE_NULL:
        values.emplace_back("NULL");
        break;
      case SQLITE_INTEGER:
        values.push_back(std::to_string(row.get<std::int64_t>(0)));
        break;
      default:
        values.push_back(row.get<std::string>(0));
    }
  });
  return values;
}

std::set<std::string> schema_names(Connection& db, std::string_view type) {
  std::set<std::string> names;
  Statement statement =
      db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  statement.bind_all(type);
  statement.for_each([&](const Row& row) { names.insert(row.get<std::string>(0)); });
  return names;
}

}  // namespace halcyra::db::test
