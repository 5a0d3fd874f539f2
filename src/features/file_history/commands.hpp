// The file history commands: versions of saved files listed, read, recorded, restored, deleted
// and pruned.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::file_history {

void register_file_history_commands(ipc::CommandTable& table);

}  // namespace halcyra::file_history
