#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::app_menu {

// app_menu_run, app_menu_set_window_project, app_menu_focus_window_project,
// app_menu_clear_window_project.
void register_app_menu_commands(ipc::CommandTable& table);

}  // namespace halcyra::app_menu
