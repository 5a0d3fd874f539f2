// The search commands: ripgrep availability, the file finder, content search, replace and
// note search.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::search {

void register_search_commands(ipc::CommandTable& table);

}  // namespace halcyra::search
