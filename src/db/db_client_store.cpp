// The database client's store: saved connections, character sets, query history, saved
// queries, backups and database users. Time columns hold Unix seconds (unixepoch()). Every
// failure here stops start-up.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "util/text.hpp"

namespace halcyra::db::schema {

namespace {

struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};

// Connection columns older databases lack, in this order. An added charset_id carries no
// reference to charsets, and an added mysql_ssl_mode carries a CHECK that the column of a
// fresh table does not have.
constexpr std::array<AddedColumn, 9> kConnectionColumns = {{
    {"charset_id", "INTEGER"},
    {"keepalive_interval", "INTEGER DEFAULT 30"},
    {"connection_timeout", "INTEGER DEFAULT 30"},
    {"read_timeout", "INTEGER DEFAULT 30"},
    {"write_timeout", "INTEGER DEFAULT 30"},
    {"mysql_ssl_mode",
     "TEXT NOT NULL DEFAULT 'disabled' CHECK(mysql_ssl_mode IN "
     "('disabled','preferred','required','verify-ca','verify-identity'))"},
    {"mysql_ssl_ca", "TEXT"},
    {"mysql_ssl_client_cert", "TEXT"},
    {"mysql_ssl_private_key", "TEXT"},
}};

struct Charset {
  std::string_view name;
  std::string_view description;
};

// Seeded at every start; a name already present keeps its row and its description.
constexpr std::array<Charset, 6> kCharsets = {{
    {"utf8mb4", "UTF-8 Unicode"},
    {"utf8", "UTF-8 Unicode"},
    {"latin1", "cp1252 West European"},
    {"gbk", "GBK Simplified Chinese"},
    {"gb2312", "GB2312 Simplified Chinese"},
    {"big5", "Big5 Traditional Chinese"},
}};

// SQLite connections saved when the file's name was read trimmed ("t.db " opened "t.db"): the
// name is now taken as given, so a saved name whose file exists only trimmed is brought to that
// file's name, once, and the connection keeps opening the file it always opened. A name whose
// own file exists, or whose trimmed twin does not, is left as it is.
void move_trimmed_sqlite_files(Connection& db) {
  const std::vector<std::string> columns = db.table_columns("connections");
  for (const char* needed : {"type", "host"})
    if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return;
  struct Saved {
    std::int64_t id;
    std::string file;
  };
  std::vector<Saved> saved =
      db.prepare("SELECT id, host FROM connections WHERE type = 'sqlite' AND host IS NOT NULL")
          .query_map([](const Row& row) {
            return Saved{row.get<std::int64_t>(0), row.get<std::string>(1)};
          });
  Statement update = db.prepare("UPDATE connections SET host = ?1 WHERE id = ?2");
  for (const Saved& connection : saved) {
    const std::string_view host = connection.file;
    const std::string trimmed(util::trim_unicode(host));
    if (trimmed.empty() || trimmed == connection.file) continue;
    struct stat st {};
    if (::stat(connection.file.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::stat(trimmed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    update.bind_all(trimmed, connection.id).execute();
  }
}

}  // namespace

void migrate_db_client_store(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS charsets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT
);
CREATE TABLE IF NOT EXISTS connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL CHECK(type IN ('mysql', 'postgresql', 'sqlite', 'redis')),
    host TEXT,
    port INTEGER,
    username TEXT,
    password TEXT,
    save_password INTEGER DEFAULT 0,
    charset_id INTEGER,
    keepalive_interval INTEGER DEFAULT 30,
    connection_timeout INTEGER DEFAULT 30,
    read_timeout INTEGER DEFAULT 30,
    write_timeout INTEGER DEFAULT 30,
    mysql_ssl_mode TEXT NOT NULL DEFAULT 'disabled',
    mysql_ssl_ca TEXT,
    mysql_ssl_client_cert TEXT,
    mysql_ssl_private_key TEXT,
    remarks TEXT,
    created_at INTEGER DEFAULT (unixepoch()),
    updated_at INTEGER DEFAULT (unixepoch()),
    FOREIGN KEY (charset_id) REFERENCES charsets(id)
);
CREATE TABLE IF NOT EXISTS query_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    db_name TEXT,
    sql_text TEXT NOT NULL,
    success INTEGER NOT NULL DEFAULT 1,
    error_message TEXT,
    duration_ms INTEGER,
    row_count INTEGER,
    created_at INTEGER DEFAULT (unixepoch()),
    FOREIGN KEY (connection_id) REFERENCES connections(id)
);
CREATE TABLE IF NOT EXISTS saved_queries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    db_name TEXT NOT NULL,
    name TEXT NOT NULL,
    sql_text TEXT NOT NULL,
    created_at INTEGER DEFAULT (unixepoch()),
    updated_at INTEGER DEFAULT (unixepoch()),
    FOREIGN KEY (connection_id) REFERENCES connections(id),
    UNIQUE(connection_id, db_name, name)
);
CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    db_name TEXT NOT NULL,
    backup_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER DEFAULT 0,
    mode TEXT NOT NULL DEFAULT 'structure_data',
    comment TEXT,
    created_at INTEGER DEFAULT (unixepoch()),
    FOREIGN KEY (connection_id) REFERENCES connections(id)
);
CREATE TABLE IF NOT EXISTS db_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    username TEXT NOT NULL,
    password TEXT,
    is_admin INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER DEFAULT (unixepoch()),
    updated_at INTEGER DEFAULT (unixepoch()),
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE,
    UNIQUE(connection_id, username)
);
CREATE INDEX IF NOT EXISTS idx_query_history_connection_id ON query_history(connection_id);
CREATE INDEX IF NOT EXISTS idx_saved_queries_connection_db ON saved_queries(connection_id, db_name);
CREATE INDEX IF NOT EXISTS idx_backups_connection_db ON backups(connection_id, db_name);
CREATE INDEX IF NOT EXISTS idx_db_users_connection_id ON db_users(connection_id);)sql");

  for (const AddedColumn& column : kConnectionColumns)
    add_column_if_missing(db, "connections", column.name, column.declaration);
  move_trimmed_sqlite_files(db);
  seed_charsets(db);
}

void seed_charsets(Connection& db) {
  Statement insert =
      db.prepare("INSERT OR IGNORE INTO charsets(name, description) VALUES (?1, ?2)");
  for (const Charset& charset : kCharsets)
    insert.bind_all(charset.name, charset.description).execute();
}

}  // namespace halcyra::db::schema
