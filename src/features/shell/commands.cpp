#include "features/shell/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "features/shell/shell_runner.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::shell {

namespace {

json::Json execute_command(ipc::Call& call, const ShellExecuteParams& params) {
  ShellRuns& runs = ShellRuns::of(call.app);
  return json::encode(app::run_blocking_or(
      call.app, [&] { return execute_shell_command(runs, params); },
      [&](const std::string& text) {
        return failed_result("命令执行线程异常: " + text, params.client_request_id);
      }));
}

json::Json cancel_command(ipc::Call& call, const std::string& id) {
  return json::encode(ShellRuns::of(call.app).cancel(id));
}

}  // namespace

void register_shell_commands(ipc::CommandTable& table) {
  table.bind("shell_execute_command", ipc::reads<ShellExecuteParams>("params"), execute_command);
  table.bind("shell_cancel_command", ipc::reads<std::string>("clientRequestId"), cancel_command);
}

}  // namespace halcyra::shell
