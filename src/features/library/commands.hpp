#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::library {

// The bookshelf, groups, chapters, progress, underlines, archive and read-aloud commands.
void register_library_commands(ipc::CommandTable& table);

}  // namespace halcyra::library
