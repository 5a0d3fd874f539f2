// The seven commands of saved terminal sessions.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::terminal_session {

void register_terminal_session_commands(ipc::CommandTable& table);

}  // namespace halcyra::terminal_session
