// The front end's small persistent store of named text entries: the table "app_store" of the
// main database. Keys and values are opaque text; keys compare byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::store {

// One listed entry.
struct AppStoreEntry {
  std::string key;
  std::string value;
  std::string updated_at;
};

// The table is created lazily by the reading and writing operations, never by the others.
void ensure_app_store_table(db::Connection& db);

// Any failure of the read itself (after the table exists) answers nothing, not an error.
std::optional<std::string> get_item(db::Connection& db, const std::string& key);
void set_item(db::Connection& db, const std::string& key, const std::string& value);
void remove_item(db::Connection& db, const std::string& key);
std::vector<AppStoreEntry> get_all(db::Connection& db);
void clear(db::Connection& db);

}  // namespace halcyra::store

HALCYRA_RECORD(halcyra::store::AppStoreEntry, "AppStoreEntry", field("key", &T::key),
               field("value", &T::value), field("updated_at", &T::updated_at));
