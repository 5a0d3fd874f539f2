// The plan-record commands: save, set up a project's plan, list and remove.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::plane {

void register_plane_commands(ipc::CommandTable& table);

}  // namespace halcyra::plane
