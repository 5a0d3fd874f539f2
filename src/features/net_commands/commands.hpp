// The http_* and ws_* IPC commands: HTTP requests with their registry and WebSocket streams.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::net_commands {

void register_net_commands(ipc::CommandTable& table);

}  // namespace halcyra::net_commands
