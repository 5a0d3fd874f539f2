// The clipboard and system-utility commands.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::system_utils {

void register_system_utils_commands(ipc::CommandTable& table);

}  // namespace halcyra::system_utils
