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
#include "json/form.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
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

// An integer member of a connection form: a JSON integer in signed 64-bit range, or a text
// holding a decimal integer (what a text field of the form gives; blanks around it allowed). An
// empty text counts as absent. Anything else (a fraction, "3306x", true, a list) refuses the
// form. Written back as the integer, or null when absent.
struct FormInteger {
  using described_as = std::int64_t;
  std::optional<std::int64_t> value;
};

// The connection form that create and update read (json::TypedForm: every member is read with
// its type, and one of another type refuses the call naming its key; `port` then counts only
// from 1 to 65535, `name` and `type` are checked by create; other keys are ignored). The body
// reads the form's own encoding, so it sees these keys alone.
struct ConnectionForm {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> host;
  std::optional<FormInteger> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<bool> save_password;
  std::optional<FormInteger> charset_id;
  std::optional<FormInteger> keepalive_interval;
  std::optional<FormInteger> connection_timeout;
  std::optional<FormInteger> read_timeout;
  std::optional<FormInteger> write_timeout;
  std::optional<std::string> remarks;
  std::optional<std::string> mysql_ssl_mode;
  std::optional<std::string> mysql_ssl_ca;
  std::optional<std::string> mysql_ssl_client_cert;
  std::optional<std::string> mysql_ssl_private_key;
};

// The settings a connection test reads from the form, read as the form is (json::TypedForm):
// `type`, and what the connectors read (for SQLite the file's path is `host`).
struct ConnectionProbe {
  std::optional<std::string> type;
  std::optional<std::string> host;
  std::optional<FormInteger> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> charset;
  std::optional<FormInteger> connection_timeout;
  std::optional<FormInteger> read_timeout;
  std::optional<FormInteger> write_timeout;
  std::optional<FormInteger> keepalive_interval;
  std::optional<std::string> mysql_ssl_mode;
  std::optional<std::string> mysql_ssl_ca;
  std::optional<std::string> mysql_ssl_client_cert;
  std::optional<std::string> mysql_ssl_private_key;
};

// The connection test's payload: an object is read typed, as ConnectionProbe; any other value
// (null, a text, a list) is no form at all and reads as an empty one, so the test answers that
// its type is not supported. A test stores nothing, so nothing a caller sent can be dropped.
struct ProbePayload {
  using described_as = ConnectionProbe;
  std::optional<json::TypedForm<ConnectionProbe>> form;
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

template <>
struct halcyra::json::Decoder<halcyra::db_client::FormInteger> {
  static halcyra::db_client::FormInteger decode(const Json& value);
};
template <>
struct halcyra::json::Encoder<halcyra::db_client::FormInteger> {
  static Json encode(const halcyra::db_client::FormInteger& integer) {
    return integer.value ? Json(*integer.value) : Json(nullptr);
  }
};

template <>
struct halcyra::json::Decoder<halcyra::db_client::ProbePayload> {
  static halcyra::db_client::ProbePayload decode(const Json& value) {
    if (!value.is_object()) return {};
    return {Decoder<TypedForm<halcyra::db_client::ConnectionProbe>>::decode(value)};
  }
};

HALCYRA_RECORD(halcyra::db_client::ConnectionForm, "ConnectionForm",
               field("name", &T::name, kSkipNone), field("type", &T::type, kSkipNone),
               field("host", &T::host, kSkipNone), field("port", &T::port, kSkipNone),
               field("username", &T::username, kSkipNone),
               field("password", &T::password, kSkipNone),
               field("save_password", &T::save_password, kSkipNone),
               field("charset_id", &T::charset_id, kSkipNone),
               field("keepalive_interval", &T::keepalive_interval, kSkipNone),
               field("connection_timeout", &T::connection_timeout, kSkipNone),
               field("read_timeout", &T::read_timeout, kSkipNone),
               field("write_timeout", &T::write_timeout, kSkipNone),
               field("remarks", &T::remarks, kSkipNone),
               field("mysql_ssl_mode", &T::mysql_ssl_mode, kSkipNone),
               field("mysql_ssl_ca", &T::mysql_ssl_ca, kSkipNone),
               field("mysql_ssl_client_cert", &T::mysql_ssl_client_cert, kSkipNone),
               field("mysql_ssl_private_key", &T::mysql_ssl_private_key, kSkipNone));
HALCYRA_RECORD(halcyra::db_client::ConnectionProbe, "ConnectionProbe",
               field("type", &T::type, kSkipNone), field("host", &T::host, kSkipNone),
               field("port", &T::port, kSkipNone), field("username", &T::username, kSkipNone),
               field("password", &T::password, kSkipNone),
               field("charset", &T::charset, kSkipNone),
               field("connection_timeout", &T::connection_timeout, kSkipNone),
               field("read_timeout", &T::read_timeout, kSkipNone),
               field("write_timeout", &T::write_timeout, kSkipNone),
               field("keepalive_interval", &T::keepalive_interval, kSkipNone),
               field("mysql_ssl_mode", &T::mysql_ssl_mode, kSkipNone),
               field("mysql_ssl_ca", &T::mysql_ssl_ca, kSkipNone),
               field("mysql_ssl_client_cert", &T::mysql_ssl_client_cert, kSkipNone),
               field("mysql_ssl_private_key", &T::mysql_ssl_private_key, kSkipNone));
