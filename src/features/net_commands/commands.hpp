// The http_* and ws_* IPC commands: HTTP requests with their registry and WebSocket streams.
#pragma once

namespace halcyra::app {
class StartupSteps;
}
namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::net_commands {

void register_net_commands(ipc::CommandTable& table);
// The HTTP client's part of the back end's end: every transfer under way, of any area, fails
// at once when the end begins (net::http::end_transfers_at_exit).
void register_net_startup(app::StartupSteps& steps);

}  // namespace halcyra::net_commands
