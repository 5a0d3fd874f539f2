// The planner-tab commands: list, create, rename or move, delete.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::planner_tab {

void register_planner_tab_commands(ipc::CommandTable& table);

}  // namespace halcyra::planner_tab
