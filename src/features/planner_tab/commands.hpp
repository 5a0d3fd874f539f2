// The planner-tab commands: list, create, rename or move, delete.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::commands::planner_tab {

void register_planner_tab_commands(ipc::CommandTable& table);

}  // namespace halcyra::commands::planner_tab
