#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::chat_message {

// The chat-item commands, undo and redo of agent file edits included.
void register_chat_message_commands(ipc::CommandTable& table);

}  // namespace halcyra::chat_message
