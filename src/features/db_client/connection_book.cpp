#include "features/db_client/connection_book.hpp"

#include <filesystem>

#include "db/database.hpp"
#include "json/integers.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client {

namespace {

constexpr const char* kRecordColumns =
    "id, name, type, host, port, username, password, save_password, charset_id, "
    "keepalive_interval, connection_timeout, read_timeout, write_timeout, remarks, created_at, "
    "updated_at, mysql_ssl_mode, mysql_ssl_ca, mysql_ssl_client_cert, mysql_ssl_private_key";

json::Json optional_text(const db::Row& row, int index) {
  auto value = row.get<std::optional<std::string>>(index);
  return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json optional_int(const db::Row& row, int index) {
  auto value = row.get<std::optional<std::int64_t>>(index);
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The twenty book columns; the password member is filled by the caller.
json::Json record_from_row(const db::Row& row, json::Json password) {
  json::Json r = json::Json::object();
  r["id"] = row.get<std::int64_t>(0);
  r["name"] = row.get<std::string>(1);
  r["type"] = row.get<std::string>(2);
  r["host"] = optional_text(row, 3);
  r["port"] = optional_int(row, 4);
  r["username"] = optional_text(row, 5);
  r["password"] = std::move(password);
  r["save_password"] = row.get<std::optional<std::int64_t>>(7).value_or(0) != 0;
  r["charset_id"] = optional_int(row, 8);
  r["keepalive_interval"] = row.get<std::int64_t>(9);
  r["connection_timeout"] = row.get<std::int64_t>(10);
  r["read_timeout"] = row.get<std::int64_t>(11);
  r["write_timeout"] = row.get<std::int64_t>(12);
  r["remarks"] = optional_text(row, 13);
  r["created_at"] = row.get<std::int64_t>(14);
  r["updated_at"] = row.get<std::int64_t>(15);
  r["mysql_ssl_mode"] = row.get<std::string>(16);
  r["mysql_ssl_ca"] = optional_text(row, 17);
  r["mysql_ssl_client_cert"] = optional_text(row, 18);
  r["mysql_ssl_private_key"] = optional_text(row, 19);
  return r;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(util::trim_unicode(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::int64_t> port_member(const json::Json& payload) {
  auto port = json_int_member(payload, "port");
  if (port && *port >= 1 && *port <= 65535) return port;
  return std::nullopt;
}

}  // namespace

DbSecretStore::DbSecretStore(const app::App& app)
    : platform::SecretStore(
          std::filesystem::path(db::database_folder(app.paths().data_dir().string())) /
          "db-client-secret.key") {}

DbSecretStore& DbSecretStore::of(app::App& app) {
  return app.state_or_make<DbSecretStore>(app);
}

std::optional<std::string> DbSecretStore::protect_optional(
    const std::optional<std::string>& plain) {
  if (!plain) return std::nullopt;
  try {
    return protect(*plain);
  } catch (const platform::SecretError& e) {
    throw util::Error(std::string("无法保护密码: ") + e.what());
  }
}

std::optional<std::string> DbSecretStore::unprotect_optional(
    const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  try {
    return unprotect(*stored);
  } catch (const platform::SecretError&) {
    throw util::Error("无法解密已保存的密码");
  }
}

std::optional<std::string> json_text_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> json_int_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<bool> json_bool_member(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<json::Json> load_connection_by_id(db::Connection& db, DbSecretStore& secrets,
                                                std::int64_t id) {
  auto statement = db.prepare(std::string("SELECT ") + kRecordColumns +
                              ", (SELECT name FROM charsets WHERE id = connections.charset_id) "
                              "FROM connections WHERE id = ?1 LIMIT 1");
  statement.bind_all(id);
  auto found = statement.query_optional([](const db::Row& row) {
    json::Json r = record_from_row(row, nullptr);
    r["charset"] = optional_text(row, 20);
    return std::make_pair(std::move(r), row.get<std::optional<std::string>>(6));
  });
  if (!found) return std::nullopt;
  auto password = secrets.unprotect_optional(found->second);
  found->first["password"] = password ? json::Json(*password) : json::Json(nullptr);
  return std::move(found->first);
}

ConnectionSummary db_client_get_connection(db::Connection& db, DbSecretStore& secrets,
                                           std::int64_t id) {
  auto record = load_connection_by_id(db, secrets, id);
  if (!record) throw util::Error("Connection not found");
  ConnectionSummary summary;
  summary.type = json_text_member(*record, "type").value_or("");
  summary.host = json_text_member(*record, "host");
  summary.name = json_text_member(*record, "name").value_or("main");
  return summary;
}

json::Json redact_connection_password(json::Json value) {
  if (value.is_object()) value["password"] = nullptr;
  return value;
}

json::Json list_connections(db::Connection& db) {
  auto statement = db.prepare(std::string("SELECT ") + kRecordColumns +
                              " FROM connections ORDER BY updated_at DESC, id DESC");
  json::Json list = json::Json::array();
  statement.for_each([&](const db::Row& row) { list.push_back(record_from_row(row, nullptr)); });
  return list;
}

json::Json list_charsets(db::Connection& db) {
  auto statement =
      db.prepare_cached("SELECT id, name, description FROM charsets ORDER BY name ASC");
  json::Json list = json::Json::array();
  statement->for_each([&](const db::Row& row) {
    json::Json entry = json::Json::object();
    entry["id"] = row.get<std::int64_t>(0);
    entry["name"] = row.get<std::string>(1);
    entry["description"] = optional_text(row, 2);
    list.push_back(std::move(entry));
  });
  return list;
}

std::int64_t insert_connection(db::Connection& db, DbSecretStore& secrets,
                               const json::Json& payload) {
  std::string name(util::trim_unicode(json_text_member(payload, "name").value_or("")));
  if (name.empty()) throw util::Error("Connection Name 不能为空");
  std::string type(util::trim_unicode(json_text_member(payload, "type").value_or("")));
  if (type.empty()) throw util::Error("数据库类型不能为空");
  bool save_password = json_bool_member(payload, "save_password").value_or(false);
  std::optional<std::string> password;
  if (save_password) password = trimmed_non_empty(json_text_member(payload, "password"));
  db.prepare(
        "INSERT INTO connections(name, type, host, port, username, password, save_password, "
        "charset_id, keepalive_interval, connection_timeout, read_timeout, write_timeout, "
        "remarks, mysql_ssl_mode, mysql_ssl_ca, mysql_ssl_client_cert, mysql_ssl_private_key, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?14, ?15, ?16, ?17, unixepoch(), unixepoch())")
      .bind_all(name, type, json_text_member(payload, "host"), port_member(payload),
                json_text_member(payload, "username"), secrets.protect_optional(password),
                save_password ? 1 : 0, json_int_member(payload, "charset_id"),
                json_int_member(payload, "keepalive_interval").value_or(30),
                json_int_member(payload, "connection_timeout").value_or(30),
                json_int_member(payload, "read_timeout").value_or(30),
                json_int_member(payload, "write_timeout").value_or(30),
                json_text_member(payload, "remarks"),
                json_text_member(payload, "mysql_ssl_mode").value_or("disabled"),
                json_text_member(payload, "mysql_ssl_ca"),
                json_text_member(payload, "mysql_ssl_client_cert"),
                json_text_member(payload, "mysql_ssl_private_key"))
      .execute();
  return db.last_insert_rowid();
}

void update_connection_row(db::Connection& db, DbSecretStore& secrets, std::int64_t id,
                           const json::Json& payload, const json::Json& current) {
  bool save_password = json_bool_member(payload, "save_password")
                           .value_or(json_bool_member(current, "save_password").value_or(false));
  std::optional<std::string> password;
  if (save_password) {
    password = trimmed_non_empty(json_text_member(payload, "password"));
    if (!password) password = json_text_member(current, "password");
  }
  db.prepare(
        "UPDATE connections SET name = COALESCE(?1, name), type = COALESCE(?2, type), "
        "host = ?3, port = ?4, username = ?5, password = ?6, save_password = ?7, "
        "charset_id = ?8, keepalive_interval = COALESCE(?9, keepalive_interval), "
        "connection_timeout = COALESCE(?10, connection_timeout), "
        "read_timeout = COALESCE(?11, read_timeout), "
        "write_timeout = COALESCE(?12, write_timeout), remarks = ?13, "
        "mysql_ssl_mode = COALESCE(?14, mysql_ssl_mode), mysql_ssl_ca = ?15, "
        "mysql_ssl_client_cert = ?16, mysql_ssl_private_key = ?17, updated_at = unixepoch() "
        "WHERE id = ?18")
      .bind_all(json_text_member(payload, "name"), json_text_member(payload, "type"),
                json_text_member(payload, "host"), port_member(payload),
                json_text_member(payload, "username"), secrets.protect_optional(password),
                save_password ? 1 : 0, json_int_member(payload, "charset_id"),
                json_int_member(payload, "keepalive_interval"),
                json_int_member(payload, "connection_timeout"),
                json_int_member(payload, "read_timeout"), json_int_member(payload, "write_timeout"),
                json_text_member(payload, "remarks"), json_text_member(payload, "mysql_ssl_mode"),
                json_text_member(payload, "mysql_ssl_ca"),
                json_text_member(payload, "mysql_ssl_client_cert"),
                json_text_member(payload, "mysql_ssl_private_key"), id)
      .execute();
}

void delete_connection_row(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM connections WHERE id = ?1", id);
}

}  // namespace halcyra::db_client

halcyra::db_client::FormInteger halcyra::json::Decoder<halcyra::db_client::FormInteger>::decode(
    const Json& value) {
  constexpr const char* kExpected = "an integer, or its decimal digits as text";
  if (value.is_number_integer()) {
    if (auto number = integer_as_i64(value)) return {number};
    fail_integer_out_of_range(value, "i64");
  }
  if (!value.is_string()) fail_invalid_type(value, kExpected);
  const std::string_view text = halcyra::util::trim_unicode(value.get_ref<const std::string&>());
  if (text.empty()) return {};
  if (auto number = halcyra::util::parse_decimal_int64(text)) return {number};
  fail_invalid_value(value, kExpected);
}
