#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::net::ws {

void register_ws_commands(ipc::CommandTable& table);

}  // namespace halcyra::net::ws
