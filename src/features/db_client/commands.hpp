#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::db_client {

// The db_client_ commands of connections, credentials, queries, catalogue, preview, saved
// queries, history and database users.
void register_db_client_commands(ipc::CommandTable& table);

}  // namespace halcyra::db_client
