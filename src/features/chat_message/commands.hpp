#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::commands::chat_message {

// The chat-item commands, undo and redo of agent file edits included.
void register_chat_message_commands(ipc::CommandTable& table);

}  // namespace halcyra::commands::chat_message
