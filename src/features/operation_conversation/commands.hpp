#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::operation_conversation {

// The ten operation conversation commands.
void register_operation_conversation_commands(ipc::CommandTable& table);

}  // namespace halcyra::operation_conversation
