// The database client's own lists in the main database: database users, saved queries and
// the query history. Plain functions over a locked connection; failures are SQLite's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "features/db_client/connection_book.hpp"
#include "json/json.hpp"

namespace halcyra::db_client {

// Database users (passwords protected at rest, clear in replies).
json::Json list_db_users(db::Connection& db, DbSecretStore& secrets, std::int64_t connection_id);
std::optional<json::Json> find_db_user_by_id(db::Connection& db, DbSecretStore& secrets,
                                             std::int64_t id);
std::int64_t insert_db_user(db::Connection& db, DbSecretStore& secrets, std::int64_t connection_id,
                            const std::string& username, const std::optional<std::string>& password,
                            bool is_admin);
void update_db_user(db::Connection& db, DbSecretStore& secrets, std::int64_t id,
                    const std::string& username, const std::optional<std::string>& password,
                    bool is_admin);
void delete_db_user(db::Connection& db, std::int64_t id);

// Saved queries.
json::Json list_saved_queries(db::Connection& db, std::int64_t connection_id,
                              const std::string& db_name);
// Checks the texts, then creates or overwrites by name; answers the stored entry.
json::Json save_query(db::Connection& db, std::int64_t connection_id, const std::string& db_name,
                      const std::string& name, const std::string& sql_text);
void delete_saved_query(db::Connection& db, std::int64_t id);

// Query history.
struct HistoryEntry {
  std::int64_t connection_id = 0;
  std::optional<std::string> db_name;
  std::string sql_text;
  bool success = true;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> row_count;
};
// Writes one row; the statement text is stored with its secrets masked. Failures to write
// are dropped (a history row never stops a run).
void insert_query_history(const HistoryEntry& entry);
json::Json list_query_history(db::Connection& db, std::int64_t connection_id,
                              std::optional<std::int64_t> limit);
void clear_query_history(db::Connection& db, std::int64_t connection_id);

// The statement with the password of IDENTIFIED BY / PASSWORD ... / SET PASSWORD, Redis AUTH,
// CONFIG SET requirepass|masterauth, MIGRATE AUTH/AUTH2 and ACL SETUSER >pw replaced by "******".
std::string mask_statement_secrets(const std::string& statement);

}  // namespace halcyra::db_client
