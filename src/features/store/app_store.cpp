#include "features/store/app_store.hpp"

namespace halcyra::store {

void ensure_app_store_table(db::Connection& db) {
  db.execute_batch(
      "CREATE TABLE IF NOT EXISTS app_store ("
      "key TEXT PRIMARY KEY, "
      "value TEXT NOT NULL, "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
}

std::optional<std::string> get_item(db::Connection& db, const std::string& key) {
  ensure_app_store_table(db);
  try {
    return db.query_optional_value<std::string>("SELECT value FROM app_store WHERE key = ?1", key);
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

void set_item(db::Connection& db, const std::string& key, const std::string& value) {
  ensure_app_store_table(db);
  db::Statement statement = db.prepare(
      "INSERT INTO app_store (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = datetime('now')");
  statement.bind_all(key, value);
  statement.execute();
}

void remove_item(db::Connection& db, const std::string& key) {
  db.execute("DELETE FROM app_store WHERE key = ?1", key);
}

std::vector<AppStoreEntry> get_all(db::Connection& db) {
  db::Statement statement = db.prepare("SELECT key, value, updated_at FROM app_store ORDER BY key");
  return statement.query_map([](const db::Row& row) {
    return AppStoreEntry{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
  });
}

void clear(db::Connection& db) {
  db.execute("DELETE FROM app_store");
}

}  // namespace halcyra::store
