// The ws_* and http_* IPC commands.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::net {

void register_network_commands(ipc::CommandTable& table);

}  // namespace halcyra::net
