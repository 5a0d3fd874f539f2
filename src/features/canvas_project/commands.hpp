// The canvas commands: canvas documents stored, listed, read with their parsed layout,
// updated, deleted and exported, and the path listing and extraction of canvas JSON.
#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::canvas_project {

void register_canvas_project_commands(ipc::CommandTable& table);

}  // namespace halcyra::canvas_project
