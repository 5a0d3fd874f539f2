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

Json create_project(Call& call) {
  auto [name, project_id, api_description, project_path] =
      call.args.read<std::string, Text, Text, Text>("name", "projectId", "spec", "projectPath");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return create_test_api_project(c, name, project_id, api_description, project_path);
  });
}

Json list_projects(Call& call) {
  auto project_id = call.args.get<Text>("projectId");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return list_test_api_projects(c, project_id); });
}

Json get_project_by_id(Call& call) {
  auto id = call.args.get<std::string>("id");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return find_test_api_project_by_id(c, id); });
}

Json get_project_by_path(Call& call) {
  auto path = call.args.get<std::string>("projectPath");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return find_test_api_project_by_path(c, path); });
}

Json rename_project(Call& call) {
  auto [id, name] = call.args.read<std::string, std::string>("id", "name");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return rename_test_api_project(c, id, name); });
}

Json delete_project(Call& call) {
  auto id = call.args.get<std::string>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_test_api_project(c, id);
    return success();
  });
}

// ---- environments ----

Json create_environment(Call& call) {
  auto [name, base_url, project_id] =
      call.args.read<std::string, Text, Text>("name", "baseUrl", "projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return success_id(create_api_environment(c, name, base_url, project_id));
  });
}

Json list_environments(Call& call) {
  auto project_id = call.args.get<Text>("projectId");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return list_api_environments(c, project_id); });
}

Json get_environment_by_id(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return find_api_environment_by_id(c, id); });
}

Json rename_environment(Call& call) {
  auto [id, name] = call.args.read<std::int64_t, std::string>("id", "name");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    rename_api_environment(c, id, name);
    return success();
  });
}

Json delete_environment(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_api_environment(c, id);
    return success();
  });
}

// ---- environment variables ----

Json create_variable(Call& call) {
  auto [environment_id, key, value] =
      call.args.read<std::int64_t, std::string, std::string>("environmentId", "key", "value");
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    return success_id(create_api_environment_variable(c, secrets, environment_id, key, value));
  });
}

Json list_variables(Call& call) {
  auto environment_id = call.args.get<std::int64_t>("environmentId");
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    return list_api_environment_variables(c, secrets, environment_id);
  });
}

Json update_variable(Call& call) {
  auto [id, key, value] = call.args.read<std::int64_t, Text, Text>("id", "key", "value");
  auto& secrets = ApiVariableSecrets::of(call.app);
  return db::run_database_job(call.app, [=, &secrets](db::Connection& c) {
    update_api_environment_variable(c, secrets, id, key, value);
    return success();
  });
}

Json delete_variable(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_api_environment_variable(c, id);
    return success();
  });
}

}  // namespace

void register_api_testing_commands(ipc::CommandTable& table) {
  table.bind("create_test_api_project", create_project);
  table.bind("list_test_api_projects", list_projects);
  table.bind("get_test_api_project_by_id", get_project_by_id);
  table.bind("get_test_api_project_by_path", get_project_by_path);
  table.bind("rename_test_api_project", rename_project);
  table.bind("delete_test_api_project", delete_project);
  table.bind("create_api_environment", create_environment);
  table.bind("list_api_environments", list_environments);
  table.bind("get_api_environment_by_id", get_environment_by_id);
  table.bind("rename_api_environment", rename_environment);
  table.bind("delete_api_environment", delete_environment);
  table.bind("create_api_environment_variable", create_variable);
  table.bind("list_api_environment_variables", list_variables);
  table.bind("update_api_environment_variable", update_variable);
  table.bind("delete_api_environment_variable", delete_variable);
}

}  // namespace halcyra::api_testing
