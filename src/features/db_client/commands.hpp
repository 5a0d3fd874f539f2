#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::app {
class StartupSteps;
}

namespace halcyra::db_client {

// The db_client_ commands of connections, credentials, queries, catalogue, preview, saved
// queries, history and database users.
void register_db_client_commands(ipc::CommandTable& table);
// The client's part of the back end's end: the connects under way and the connections open are
// cut when the end begins (end_connections_at_exit).
void register_db_client_startup(app::StartupSteps& steps);

}  // namespace halcyra::db_client
