#include "zulk_git/suite/commands.hpp"

#include "ipc/command_table.hpp"
#include "zulk_git/suite/config.hpp"
#include "zulk_git/suite/overview.hpp"
#include "zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

json::Json repo_overview_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return repo_overview(repo_path); }));
}

json::Json capabilities_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(
      run_git_blocking(call.app, [&] { return probe_git_capabilities(repo_path); }));
}

json::Json config_read_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return git_config_read(repo_path); }));
}

json::Json config_write_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto scope = call.args.get<std::string>("scope");
  auto key = call.args.get<std::string>("key");
  auto value = call.args.get<std::optional<std::string>>("value");
  run_git_blocking(call.app, [&] { write_git_config_value(repo_path, scope, key, value); });
  return nullptr;
}

}  // namespace

void register_zulk_git_suite_commands(ipc::CommandTable& table) {
  table.bind("zulkGitRepoOverview", repo_overview_command);
  table.bind("zulkGitCapabilities", capabilities_command);
  table.bind("zulkGitConfigRead", config_read_command);
  table.bind("zulkGitConfigWrite", config_write_command);
}

}  // namespace halcyra::zulk_git::suite
