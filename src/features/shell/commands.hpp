// shell_execute_command and shell_cancel_command: the agent's Bash tool.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::shell {

void register_shell_commands(ipc::CommandTable& table);

}  // namespace halcyra::shell
