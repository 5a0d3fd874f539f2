// The device console's IPC commands.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::scrcpy_link {

void register_scrcpy_link_commands(ipc::CommandTable& table);

}  // namespace halcyra::scrcpy_link
