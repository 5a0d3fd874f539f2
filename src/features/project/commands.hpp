// The project commands: project records and their deletion, files saved into projects and
// their search, folder pickers, folder creation and listing.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::project {

void register_project_commands(ipc::CommandTable& table);

}  // namespace halcyra::project
