// shell_execute_command and shell_cancel_command: the agent's Bash tool.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::commands::shell {

void register_shell_commands(ipc::CommandTable& table);

}  // namespace halcyra::commands::shell
