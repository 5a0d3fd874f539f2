// The rows of API testing: test projects (found by id or by their bound path), environments
// and the key/value variables of an environment. Plain functions over a locked main-database
// connection; statement failures throw db::SqliteError.
//
// Variable values are often tokens: they are stored sealed ("enc:v1:…") under a key file of
// their own and answered in clear; plain values stored earlier read as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "json/json.hpp"
#include "platform/system/secrets.hpp"

namespace halcyra::api_testing {

class ApiVariableSecrets : public platform::SecretStore {
 public:
  explicit ApiVariableSecrets(std::filesystem::path key_file)
      : platform::SecretStore(std::move(key_file)) {}
  // "api-variable-secret.key" beside the main database.
  static ApiVariableSecrets& of(app::App& app);
};

// Test projects.
json::Json test_api_project_from_row(const db::Row& row);
// {"success","id","project","created":true} for a new row, {"success","project","created":false}
// when the (non-blank) path is already bound.
json::Json create_test_api_project(db::Connection& db, const std::string& name,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& api_description,
                                   const std::optional<std::string>& project_path);
json::Json list_test_api_projects(db::Connection& db, const std::optional<std::string>& project_id);
// The record or null.
json::Json find_test_api_project_by_id(db::Connection& db, const std::string& id);
json::Json find_test_api_project_by_path(db::Connection& db, const std::string& path);
json::Json rename_test_api_project(db::Connection& db, const std::string& id,
                                   const std::string& name);
void delete_test_api_project(db::Connection& db, const std::string& id);

// Environments.
json::Json api_environment_from_row(const db::Row& row);
std::int64_t create_api_environment(db::Connection& db, const std::string& name,
                                    const std::optional<std::string>& base_url,
                                    const std::optional<std::string>& project_id);
json::Json list_api_environments(db::Connection& db, const std::optional<std::string>& project_id);
json::Json find_api_environment_by_id(db::Connection& db, std::int64_t id);
void rename_api_environment(db::Connection& db, std::int64_t id, const std::string& name);
// The variables first, then the environment.
void delete_api_environment(db::Connection& db, std::int64_t id);

// Variables.
json::Json api_environment_variable_from_row(const db::Row& row, platform::SecretStore& secrets);
std::int64_t create_api_environment_variable(db::Connection& db, platform::SecretStore& secrets,
                                             std::int64_t environment_id, const std::string& key,
                                             const std::string& value);
json::Json list_api_environment_variables(db::Connection& db, platform::SecretStore& secrets,
                                          std::int64_t environment_id);
// Key first, then value, each only when given.
void update_api_environment_variable(db::Connection& db, platform::SecretStore& secrets,
                                     std::int64_t id, const std::optional<std::string>& key,
                                     const std::optional<std::string>& value);
void delete_api_environment_variable(db::Connection& db, std::int64_t id);

}  // namespace halcyra::api_testing
