// The agent orchestration commands: turn preparation, tool-call registration and finalisation,
// conversation titles and short labels. All synchronous, all in memory.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::orchestration {

void register_orchestration_commands(ipc::CommandTable& table);

}  // namespace halcyra::orchestration
