#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::message {

// The conversation message commands: store, read, edit, list, count and remove.
void register_message_commands(ipc::CommandTable& table);

}  // namespace halcyra::message
