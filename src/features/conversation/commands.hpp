#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::conversation {

// The conversation commands: create, list, count, read, retitle and delete.
void register_conversation_commands(ipc::CommandTable& table);

}  // namespace halcyra::conversation
