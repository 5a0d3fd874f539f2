#include "features/db_client/local_store.hpp"

#include <algorithm>

#include "db/database.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

json::Json optional_text(const db::Row& row, int index) {
  auto value = row.get<std::optional<std::string>>(index);
  return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json optional_int(const db::Row& row, int index) {
  auto value = row.get<std::optional<std::int64_t>>(index);
  return value ? json::Json(*value) : json::Json(nullptr);
}

constexpr const char* kUserColumns =
    "SELECT id, connection_id, username, password, is_admin, created_at, updated_at FROM db_users ";

json::Json user_from_row(const db::Row& row, DbSecretStore& secrets) {
  json::Json r = json::Json::object();
  r["id"] = row.get<std::int64_t>(0);
  r["connection_id"] = row.get<std::int64_t>(1);
  r["username"] = row.get<std::string>(2);
  auto password = secrets.unprotect_optional(row.get<std::optional<std::string>>(3));
  r["password"] = password ? json::Json(*password) : json::Json(nullptr);
  r["is_admin"] = row.get<std::int64_t>(4);
  r["created_at"] = row.get<std::int64_t>(5);
  r["updated_at"] = row.get<std::int64_t>(6);
  return r;
}

constexpr const char* kSavedQueryColumns =
    "SELECT id, connection_id, db_name, name, sql_text, created_at, updated_at FROM saved_queries ";

json::Json saved_query_from_row(const db::Row& row) {
  json::Json r = json::Json::object();
  r["id"] = row.get<std::int64_t>(0);
  r["connection_id"] = row.get<std::int64_t>(1);
  r["db_name"] = row.get<std::string>(2);
  r["name"] = row.get<std::string>(3);
  r["sql_text"] = row.get<std::string>(4);
  r["created_at"] = row.get<std::int64_t>(5);
  r["updated_at"] = row.get<std::int64_t>(6);
  return r;
}

bool blank(const std::string& text) {
  return util::trim_unicode(text).empty();
}

}  // namespace

json::Json list_db_users(db::Connection& db, DbSecretStore& secrets, std::int64_t connection_id) {
  auto statement =
      db.prepare(std::string(kUserColumns) + "WHERE connection_id = ?1 ORDER BY username ASC");
  statement.bind_all(connection_id);
  json::Json list = json::Json::array();
  statement.for_each([&](const db::Row& row) { list.push_back(user_from_row(row, secrets)); });
  return list;
}

std::optional<json::Json> find_db_user_by_id(db::Connection& db, DbSecretStore& secrets,
                                             std::int64_t id) {
  auto statement = db.prepare(std::string(kUserColumns) + "WHERE id = ?1 LIMIT 1");
  statement.bind_all(id);
  return statement.query_optional([&](const db::Row& row) { return user_from_row(row, secrets); });
}

std::int64_t insert_db_user(db::Connection& db, DbSecretStore& secrets, std::int64_t connection_id,
                            const std::string& username, const std::optional<std::string>& password,
                            bool is_admin) {
  db.execute(
      "INSERT INTO db_users(connection_id, username, password, is_admin, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, unixepoch(), unixepoch())",
      connection_id, username, secrets.protect_optional(password), is_admin ? 1 : 0);
  return db.last_insert_rowid();
}

void update_db_user(db::Connection& db, DbSecretStore& secrets, std::int64_t id,
                    const std::string& username, const std::optional<std::string>& password,
                    bool is_admin) {
  db.execute(
      "UPDATE db_users SET username = ?1, password = ?2, is_admin = ?3, updated_at = unixepoch() "
      "WHERE id = ?4",
      username, secrets.protect_optional(password), is_admin ? 1 : 0, id);
}

void delete_db_user(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM db_users WHERE id = ?1", id);
}

json::Json list_saved_queries(db::Connection& db, std::int64_t connection_id,
                              const std::string& db_name) {
  auto statement = db.prepare(std::string(kSavedQueryColumns) +
                              "WHERE connection_id = ?1 AND db_name = ?2 "
                              "ORDER BY updated_at DESC, id DESC");
  statement.bind_all(connection_id, db_name);
  json::Json list = json::Json::array();
  statement.for_each([&](const db::Row& row) { list.push_back(saved_query_from_row(row)); });
  return list;
}

json::Json save_query(db::Connection& db, std::int64_t connection_id, const std::string& db_name,
                      const std::string& name, const std::string& sql_text) {
  if (blank(db_name)) throw util::Error("缺少数据库名称");
  if (blank(name)) throw util::Error("名称不能为空");
  if (blank(sql_text)) throw util::Error("SQL 不能为空");
  auto existing = db.query_optional_value<std::int64_t>(
      "SELECT id FROM saved_queries WHERE connection_id = ?1 AND db_name = ?2 AND name = ?3 "
      "LIMIT 1",
      connection_id, db_name, name);
  std::int64_t target = 0;
  if (existing) {
    db.execute("UPDATE saved_queries SET sql_text = ?1, updated_at = unixepoch() WHERE id = ?2",
               sql_text, *existing);
    target = *existing;
  } else {
    db.execute(
        "INSERT INTO saved_queries(connection_id, db_name, name, sql_text, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, unixepoch(), unixepoch())",
        connection_id, db_name, name, sql_text);
    target = db.last_insert_rowid();
  }
  auto statement = db.prepare(std::string(kSavedQueryColumns) + "WHERE id = ?1 LIMIT 1");
  statement.bind_all(target);
  auto entry = statement.query_optional(saved_query_from_row);
  if (!entry) throw util::Error("保存查询后回读失败");
  return std::move(*entry);
}

void delete_saved_query(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM saved_queries WHERE id = ?1", id);
}

void insert_query_history(const HistoryEntry& entry) {
  try {
    db::with_database([&](db::Connection& db) {
      db.prepare_cached(
            "INSERT INTO query_history(connection_id, db_name, sql_text, success, error_message, "
            "duration_ms, row_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, unixepoch())")
          ->bind_all(entry.connection_id, entry.db_name, mask_statement_secrets(entry.sql_text),
                     entry.success ? 1 : 0, entry.error_message, entry.duration_ms, entry.row_count)
          .execute();
      return 0;
    });
  } catch (const db::SqliteError&) {
    // A history row never stops the run.
  } catch (const util::Error&) {
  }
}

json::Json list_query_history(db::Connection& db, std::int64_t connection_id,
                              std::optional<std::int64_t> limit) {
  std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
  auto statement = db.prepare(
      "SELECT id, connection_id, db_name, sql_text, success, error_message, duration_ms, "
      "row_count, created_at FROM query_history WHERE connection_id = ?1 "
      "ORDER BY created_at DESC, id DESC LIMIT ?2");
  statement.bind_all(connection_id, effective);
  json::Json list = json::Json::array();
  statement.for_each([&](const db::Row& row) {
    json::Json r = json::Json::object();
    r["id"] = row.get<std::int64_t>(0);
    r["connection_id"] = row.get<std::int64_t>(1);
    r["db_name"] = optional_text(row, 2);
    r["sql_text"] = row.get<std::string>(3);
    r["success"] = row.get<std::int64_t>(4) != 0;
    r["error_message"] = optional_text(row, 5);
    r["duration_ms"] = optional_int(row, 6);
    r["row_count"] = optional_int(row, 7);
    r["created_at"] = row.get<std::int64_t>(8);
    list.push_back(std::move(r));
  });
  return list;
}

void clear_query_history(db::Connection& db, std::int64_t connection_id) {
  db.execute("DELETE FROM query_history WHERE connection_id = ?1", connection_id);
}

std::string mask_statement_secrets(const std::string& statement) {
  static const util::Regex sql_literal(
      R"((?i)(\bIDENTIFIED\b(?:\s+(?:WITH|VIA)\s+\S+)?\s+(?:BY|USING|AS)\s+(?:PASSWORD\s*\(\s*)?|\bPASSWORD\s*(?:=\s*)?(?:\(\s*)?|\bPASSWORD\s+FOR\s+\S+\s*=\s*(?:PASSWORD\s*\(\s*)?)'(?:[^'\\]|\\.|'')*')");
  static const util::Regex redis_auth(R"((?is)^(\s*AUTH\s+).*$)");
  static const util::Regex redis_config(
      R"((?is)^(\s*CONFIG\s+SET\s+["']?(?:requirepass|masterauth)["']?\s+).*$)");
  static const util::Regex redis_hello(R"((?is)^(\s*HELLO\b.*?\bAUTH\s+\S+\s+).*$)");
  static const util::Regex redis_migrate(R"((?is)^(\s*MIGRATE\b.*?\bAUTH2?\s+).*$)");
  static const util::Regex acl_password(R"((?i)(\s)[>#<!]\S+)");
  static const util::Regex acl_setuser(R"((?is)^\s*ACL\s+SETUSER\b)");
  std::string masked = sql_literal.replace_all(statement, "$1'******'", true);
  masked = redis_auth.replace_all(masked, "$1******", true);
  masked = redis_config.replace_all(masked, "$1******", true);
  masked = redis_hello.replace_all(masked, "$1******", true);
  masked = redis_migrate.replace_all(masked, "$1******", true);
  if (acl_setuser.find(masked)) masked = acl_password.replace_all(masked, "$1>******", true);
  return masked;
}

}  // namespace halcyra::db_client
