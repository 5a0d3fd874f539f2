// The voice cloning and speech synthesis commands.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::voice_clone {

void register_voice_clone_commands(ipc::CommandTable& table);

}  // namespace halcyra::voice_clone
