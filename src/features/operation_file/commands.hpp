// The operation-file commands: the agent's changed files recorded, listed, counted, decided
// (with the matching tool calls) and deleted.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::operation_file {

void register_operation_file_commands(ipc::CommandTable& table);

}  // namespace halcyra::operation_file
