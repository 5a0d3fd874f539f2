// The six terminal commands: they unpack their arguments and call the terminal manager.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::zulk_terminal {

void register_zulk_terminal_commands(ipc::CommandTable& table);

}  // namespace halcyra::zulk_terminal
