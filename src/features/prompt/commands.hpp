#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::prompt {

// The prompt library's category, prompt and agency seeding commands.
void register_prompt_commands(ipc::CommandTable& table);

}  // namespace halcyra::prompt
