#include "features/api_testing/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "db/job.hpp"
#include "features/api_testing/store.hpp"

namespace halcyra::api_testing {

namespace {

using ipc::Call;
using json::Json;
using Text = std::optional<std::string>;

Json success() {
  Json out = Json::object();
  out["success"] = true;
  return out;
}

Json success_id(std::int64_t id) {
  Json out = success();
  out["id"] = id;
  return out;
}

// ---- test projects ----

Json create_project(Call& call, const std::string& name, const Text& project_id,
                    const Text& api_description, const Text& project_path) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return create_test_api_project(c, name, project_id, api_description, project_path);
  });
}

Json list_projects(Call& call, const Text& project_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return list_test_api_projects(c, project_id); });
}

Json get_project_by_id(Call& call, const std::string& id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return find_test_api_project_by_id(c, id); });
}

Json get_project_by_path(Call& call, const std::string& path) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return find_test_api_project_by_path(c, path); });
}

Json rename_project(Call& call, const std::string& id, const std::string& name) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return rename_test_api_project(c, id, name); });
}

Json delete_project(Call& call, const std::string& id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_test_api_project(c, id);
    return success();
  });
}

// ---- environments ----

Json create_environment(Call& call, const std::string& name, const Text& base_url,
                        const Text& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return success_id(create_api_environment(c, name, base_url, project_id));
  });
}

Json list_environments(Call& call, const Text& project_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return list_api_environments(c, project_id); });
}

Json get_environment_by_id(Call& call, std::int64_t id) {
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return find_api_environment_by_id(c, id); });
}

Json rename_environment(Call& call, std::int64_t id, const std::string& name) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    rename_api_environment(c, id, name);
    return success();
  });
}

Json delete_environment(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_api_environment(c, id);
    return success();
  });
}

// ---- environment variables ----

Json create_variable(Call& call, std::int64_t environment_id, const std::string& key,
                     const std::string& value) {
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    return success_id(create_api_environment_variable(c, secrets, environment_id, key, value));
  });
}

Json list_variables(Call& call, std::int64_t environment_id) {
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    return list_api_environment_variables(c, secrets, environment_id);
  });
}

Json update_variable(Call& call, std::int64_t id, const Text& key, const Text& value) {
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    update_api_environment_variable(c, secrets, id, key, value);
    return success();
  });
}

Json delete_variable(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_api_environment_variable(c, id);
    return success();
  });
}

}  // namespace

void register_api_testing_commands(ipc::CommandTable& table) {
  table.bind("create_test_api_project",
             ipc::reads<std::string, Text, Text, std::optional<ipc::Path>>("name", "projectId",
                                                                           "spec", "projectPath"),
             create_project);
  table.bind("list_test_api_projects", ipc::reads<Text>("projectId"), list_projects);
  table.bind("get_test_api_project_by_id", ipc::reads<std::string>("id"), get_project_by_id);
  table.bind("get_test_api_project_by_path", ipc::reads<ipc::Path>("projectPath"),
             get_project_by_path);
  table.bind("rename_test_api_project", ipc::reads<std::string, std::string>("id", "name"),
             rename_project);
  table.bind("delete_test_api_project", ipc::reads<std::string>("id"), delete_project);
  table.bind("create_api_environment",
             ipc::reads<std::string, Text, Text>("name", "baseUrl", "projectId"),
             create_environment);
  table.bind("list_api_environments", ipc::reads<Text>("projectId"), list_environments);
  table.bind("get_api_environment_by_id", ipc::reads<std::int64_t>("id"), get_environment_by_id);
  table.bind("rename_api_environment", ipc::reads<std::int64_t, std::string>("id", "name"),
             rename_environment);
  table.bind("delete_api_environment", ipc::reads<std::int64_t>("id"), delete_environment);
  table.bind("create_api_environment_variable",
             ipc::reads<std::int64_t, std::string, std::string>("environmentId", "key", "value"),
             create_variable);
  table.bind("list_api_environment_variables", ipc::reads<std::int64_t>("environmentId"),
             list_variables);
  table.bind("update_api_environment_variable",
             ipc::reads<std::int64_t, Text, Text>("id", "key", "value"), update_variable);
  table.bind("delete_api_environment_variable", ipc::reads<std::int64_t>("id"), delete_variable);
}

}  // namespace halcyra::api_testing
