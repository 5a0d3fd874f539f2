// The connection book (table connections), its character sets, and the protection of the
// passwords the database client keeps (connections and database users).
//
// A connection record travels as a JSON object with the keys, in order: id, name, type, host,
// port, username, password, save_password, charset_id, keepalive_interval, connection_timeout,
// read_timeout, write_timeout, remarks, created_at, updated_at, mysql_ssl_mode, mysql_ssl_ca,
// mysql_ssl_client_cert, mysql_ssl_private_key, charset. Loaded records carry the password in
// clear text (memory only); every reply passes through redact_connection_password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "json/json.hpp"
#include "platform/system/secrets.hpp"

namespace halcyra::db_client {

// The password protection of the database client: AES-GCM under a key file beside the main
// database ("db-client-secret.key"); values stored in the clear earlier read as they are.
class DbSecretStore : public platform::SecretStore {
 public:
  explicit DbSecretStore(const app::App& app);
  explicit DbSecretStore(std::filesystem::path key_file)
      : platform::SecretStore(std::move(key_file)) {}
  static DbSecretStore& of(app::App& app);
  // Null stays null. Failures of the key file or of decryption throw util::Error (no secret
  // in the text).
  std::optional<std::string> protect_optional(const std::optional<std::string>& plain);
  std::optional<std::string> unprotect_optional(const std::optional<std::string>& stored);
};

struct ConnectionSummary {
  std::string type;
  std::optional<std::string> host;
  std::string name;
};

// Reading helpers of the form payloads: a member counts only with the right JSON type.
std::optional<std::string> json_text_member(const json::Json& object, const char* key);
std::optional<std::int64_t> json_int_member(const json::Json& object, const char* key);
std::optional<bool> json_bool_member(const json::Json& object, const char* key);

std::optional<json::Json> load_connection_by_id(db::Connection& db, DbSecretStore& secrets,
                                                std::int64_t id);
// "Connection not found" when there is no row.
ConnectionSummary db_client_get_connection(db::Connection& db, DbSecretStore& secrets,
                                           std::int64_t id);
json::Json redact_connection_password(json::Json value);

json::Json list_connections(db::Connection& db);
json::Json list_charsets(db::Connection& db);

// The new row id.
std::int64_t insert_connection(db::Connection& db, DbSecretStore& secrets,
                               const json::Json& payload);
// Checks and writes the update; answers whether the credential cache must be told.
void update_connection_row(db::Connection& db, DbSecretStore& secrets, std::int64_t id,
                           const json::Json& payload, const json::Json& current);
// Deletes the connection (its database users go with it). History, saved queries or backups
// that name it make the delete fail with SQLite's foreign-key text, so nothing the user saved is
// lost without a word.
void delete_connection_row(db::Connection& db, std::int64_t id);

}  // namespace halcyra::db_client
