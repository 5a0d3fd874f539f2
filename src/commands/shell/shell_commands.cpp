#include "commands/shell/shell_commands.hpp"
#include "app/blocking.hpp"

#include "app/app.hpp"
#include "commands/shell/shell_runner.hpp"
#include "ipc/command_table.hpp"
#include "util/error_texts.hpp"

namespace halcyra::commands::shell {

namespace {

json::Json execute_command(ipc::Call& call) {
  auto params = call.args.get<ShellExecuteParams>("params");
  ShellExecuteResult result;
  try {
    result = app::run_blocking(call.app, [&] { return execute_shell_command(params); });
  } catch (const std::exception& e) {
    static std::atomic<std::uint64_t> task{1};
    result = failed_result("命令执行线程异常: " + util::task_panicked_text(task++, e.what()),
                           params.client_request_id);
  }
  return json::encode(result);
}

json::Json cancel_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("clientRequestId");
  CancelOutcome outcome = cancel_shell_command(id);
  if (!outcome.success) return json::Json{{"success", false}, {"error", *outcome.error}};
  return json::Json{{"success", true}, {"clientRequestId", id}, {"pid", outcome.pid}};
}

}  // namespace

void register_shell_commands(ipc::CommandTable& table) {
  table.bind("shell_execute_command", execute_command);
  table.bind("shell_cancel_command", cancel_command);
}

}  // namespace halcyra::commands::shell
