// The host-book commands: the host tree, groups and forwarding rules.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::ssh_client {

void register_ssh_client_commands(ipc::CommandTable& table);

}  // namespace halcyra::ssh_client
