// The one list of feature areas: each binds its commands and its start-up services here.
#pragma once

#include "app/setup.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::program {

// The commands the dispatcher answers itself, and the router of the plug-in commands.
void register_ipc_commands(ipc::CommandTable& table);

// Binds every built command and adds the start-up steps of every built feature.
void register_all(ipc::CommandTable& table, app::StartupSteps& steps);

// The process-wide table, built and bound once.
const ipc::CommandTable& command_table();
// The process-wide start-up steps, added once with the table.
const app::StartupSteps& startup_steps();

}  // namespace halcyra::program
