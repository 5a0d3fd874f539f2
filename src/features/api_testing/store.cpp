#include "features/api_testing/store.hpp"

#include "db/database.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::api_testing {

namespace {

constexpr const char* kProjectColumns =
    "SELECT id, name, project_path, project_id, spec, created_at, updated_at FROM "
    "test_api_projects";
constexpr const char* kEnvironmentColumns =
    "SELECT id, name, base_url, project_id, created_at, updated_at FROM api_environments";

json::Json optional_text(const db::Row& row, int index) {
  auto value = row.get<std::optional<std::string>>(index);
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The project of the one row the statement finds; null when none reads.
json::Json project_or_null(db::Connection& db, const std::string& sql, const std::string& value) {
  db::Statement statement = db.prepare(sql);
  try {
    statement.bind_all(value);
    auto found = statement.query_optional(test_api_project_from_row);
    return found ? std::move(*found) : json::Json(nullptr);
  } catch (const db::SqliteError&) {
    return nullptr;
  }
}

std::string by_id_sql() {
  return std::string(kProjectColumns) + " WHERE id = ?1 LIMIT 1";
}
std::string by_path_sql() {
  return std::string(kProjectColumns) + " WHERE project_path = ?1 LIMIT 1";
}

template <class F>
auto with_secrets(F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const platform::SecretError& e) {
    throw util::Error(std::string("API 变量密钥不可用：") + e.what());
  }
}

}  // namespace

ApiVariableSecrets& ApiVariableSecrets::of(app::App& app) {
  return app.state_or_make<ApiVariableSecrets>(
      std::filesystem::path(db::database_folder(app.paths().data_dir().string())) /
      "api-variable-secret.key");
}

// ---- test projects ----

json::Json test_api_project_from_row(const db::Row& row) {
  json::Json out = json::Json::object();
  out["id"] = row.get<std::string>(0);
  out["name"] = row.get<std::string>(1);
  out["project_path"] = optional_text(row, 2);
  out["project_id"] = optional_text(row, 3);
  out["spec"] = optional_text(row, 4);
  out["created_at"] = row.get<std::string>(5);
  out["updated_at"] = row.get<std::string>(6);
  return out;
}

json::Json create_test_api_project(db::Connection& db, const std::string& name,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& api_description,
                                   const std::optional<std::string>& project_path) {
  if (project_path && !util::trim_unicode(*project_path).empty()) {
    db::Statement lookup = db.prepare(by_path_sql());
    std::optional<json::Json> existing;
    try {
      lookup.bind_all(*project_path);
      existing = lookup.query_optional(test_api_project_from_row);
    } catch (const db::SqliteError&) {
    }
    if (existing) {
      json::Json out = json::Json::object();
      out["success"] = true;
      out["project"] = std::move(*existing);
      out["created"] = false;
      return out;
    }
  }
  std::string id = util::new_uuid_v4();
  db.execute(
      "INSERT INTO test_api_projects (id, name, project_path, project_id, spec) VALUES (?1, ?2, "
      "?3, ?4, ?5)",
      id, name, project_path, project_id, api_description);
  db::Statement read = db.prepare(by_id_sql());
  read.bind_all(id);
  json::Json project = read.query_row(test_api_project_from_row);
  json::Json out = json::Json::object();
  out["success"] = true;
  out["id"] = id;
  out["project"] = std::move(project);
  out["created"] = true;
  return out;
}

json::Json list_test_api_projects(db::Connection& db,
                                  const std::optional<std::string>& project_id) {
  json::Json out = json::Json::array();
  if (project_id) {
    db::Statement s = db.prepare(std::string(kProjectColumns) +
                                 " WHERE project_id = ?1 ORDER BY updated_at DESC");
    s.bind_all(*project_id);
    s.for_each([&](const db::Row& row) { out.push_back(test_api_project_from_row(row)); });
  } else {
    db::Statement s = db.prepare(std::string(kProjectColumns) + " ORDER BY updated_at DESC");
    s.for_each([&](const db::Row& row) { out.push_back(test_api_project_from_row(row)); });
  }
  return out;
}

json::Json find_test_api_project_by_id(db::Connection& db, const std::string& id) {
  return project_or_null(db, by_id_sql(), id);
}

json::Json find_test_api_project_by_path(db::Connection& db, const std::string& path) {
  return project_or_null(db, by_path_sql(), path);
}

json::Json rename_test_api_project(db::Connection& db, const std::string& id,
                                   const std::string& name) {
  db.execute("UPDATE test_api_projects SET name = ?1 WHERE id = ?2", name, id);
  db::Statement read = db.prepare(by_id_sql());
  read.bind_all(id);
  return read.query_row(test_api_project_from_row);
}

void delete_test_api_project(db::Connection& db, const std::string& id) {
  db.execute("DELETE FROM test_api_projects WHERE id = ?1", id);
}

// ---- environments ----

json::Json api_environment_from_row(const db::Row& row) {
  json::Json out = json::Json::object();
  out["id"] = row.get<std::int64_t>(0);
  out["name"] = row.get<std::string>(1);
  out["base_url"] = optional_text(row, 2);
  out["project_id"] = optional_text(row, 3);
  out["created_at"] = row.get<std::string>(4);
  out["updated_at"] = row.get<std::string>(5);
  return out;
}

std::int64_t create_api_environment(db::Connection& db, const std::string& name,
                                    const std::optional<std::string>& base_url,
                                    const std::optional<std::string>& project_id) {
  db.execute("INSERT INTO api_environments (name, base_url, project_id) VALUES (?1, ?2, ?3)",
             name, base_url, project_id);
  return db.last_insert_rowid();
}

json::Json list_api_environments(db::Connection& db,
                                 const std::optional<std::string>& project_id) {
  json::Json out = json::Json::array();
  if (project_id) {
    db::Statement s =
        db.prepare(std::string(kEnvironmentColumns) + " WHERE project_id = ?1 ORDER BY id");
    s.bind_all(*project_id);
    s.for_each([&](const db::Row& row) { out.push_back(api_environment_from_row(row)); });
  } else {
    db::Statement s = db.prepare(std::string(kEnvironmentColumns) + " ORDER BY id");
    s.for_each([&](const db::Row& row) { out.push_back(api_environment_from_row(row)); });
  }
  return out;
}

json::Json find_api_environment_by_id(db::Connection& db, std::int64_t id) {
  db::Statement s = db.prepare(std::string(kEnvironmentColumns) + " WHERE id = ?1 LIMIT 1");
  try {
    s.bind_all(id);
    auto found = s.query_optional(api_environment_from_row);
    return found ? std::move(*found) : json::Json(nullptr);
  } catch (const db::SqliteError&) {
    return nullptr;
  }
}

void rename_api_environment(db::Connection& db, std::int64_t id, const std::string& name) {
  db.execute("UPDATE api_environments SET name = ?1, updated_at = datetime('now') WHERE id = ?2",
             name, id);
}

void delete_api_environment(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM api_environment_variables WHERE environment_id = ?1", id);
  db.execute("DELETE FROM api_environments WHERE id = ?1", id);
}

// ---- variables ----

json::Json api_environment_variable_from_row(const db::Row& row, platform::SecretStore& secrets) {
  json::Json out = json::Json::object();
  out["id"] = row.get<std::int64_t>(0);
  out["environment_id"] = row.get<std::int64_t>(1);
  out["key"] = row.get<std::string>(2);
  std::string stored = row.get<std::string>(3);
  out["value"] = with_secrets([&] { return secrets.unprotect(stored); });
  out["created_at"] = row.get<std::string>(4);
  out["updated_at"] = row.get<std::string>(5);
  return out;
}

std::int64_t create_api_environment_variable(db::Connection& db, platform::SecretStore& secrets,
                                             std::int64_t environment_id, const std::string& key,
                                             const std::string& value) {
  std::string sealed = with_secrets([&] { return secrets.protect(value); });
  db.execute(
      "INSERT INTO api_environment_variables (environment_id, key, value) VALUES (?1, ?2, ?3)",
      environment_id, key, sealed);
  return db.last_insert_rowid();
}

json::Json list_api_environment_variables(db::Connection& db, platform::SecretStore& secrets,
                                          std::int64_t environment_id) {
  json::Json out = json::Json::array();
  db::Statement s = db.prepare(
      "SELECT id, environment_id, key, value, created_at, updated_at FROM "
      "api_environment_variables WHERE environment_id = ?1 ORDER BY id");
  s.bind_all(environment_id);
  s.for_each(
      [&](const db::Row& row) { out.push_back(api_environment_variable_from_row(row, secrets)); });
  return out;
}

void update_api_environment_variable(db::Connection& db, platform::SecretStore& secrets,
                                     std::int64_t id, const std::optional<std::string>& key,
                                     const std::optional<std::string>& value) {
  if (key)
    db.execute(
        "UPDATE api_environment_variables SET key = ?1, updated_at = datetime('now') WHERE id = "
        "?2",
        *key, id);
  if (value) {
    std::string sealed = with_secrets([&] { return secrets.protect(*value); });
    db.execute(
        "UPDATE api_environment_variables SET value = ?1, updated_at = datetime('now') WHERE id "
        "= ?2",
        sealed, id);
  }
}

void delete_api_environment_variable(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM api_environment_variables WHERE id = ?1", id);
}

}  // namespace halcyra::api_testing
