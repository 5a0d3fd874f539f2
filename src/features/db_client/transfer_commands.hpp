#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::db_client {

// The dump, backup, execute-file and restore commands.
void register_db_client_transfer_commands(ipc::CommandTable& table);

}  // namespace halcyra::db_client
