// The .gitignore generator's commands: the catalogue, its search and writing the file.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::gitignore {

void register_gitignore_commands(ipc::CommandTable& table);

}  // namespace halcyra::gitignore
