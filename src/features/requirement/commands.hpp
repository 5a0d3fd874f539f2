// The requirement commands: creation, the lists and the single read, the update, the batch
// changes, the deletion and the Markdown export into a chosen folder.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::requirement {

void register_requirement_commands(ipc::CommandTable& table);

}  // namespace halcyra::requirement
