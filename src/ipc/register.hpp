// The one list of feature areas: each binds its commands and its start-up services here.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::ipc {

void register_dispatcher_commands(CommandTable& table);

// Binds every built command and fills the start-up services of every built feature.
void register_all(CommandTable& table);

// The process-wide table, built and bound once.
const CommandTable& command_table();

}  // namespace halcyra::ipc
