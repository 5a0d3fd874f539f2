#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::lan_transfer {

void register_lan_transfer_commands(ipc::CommandTable& table);

}  // namespace halcyra::lan_transfer
