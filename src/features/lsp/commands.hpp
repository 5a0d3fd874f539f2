// The language-server commands: the plug-in catalogue, the servers' lifecycle and the
// document notifications.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::lsp {

void register_lsp_commands(ipc::CommandTable& table);

}  // namespace halcyra::lsp
