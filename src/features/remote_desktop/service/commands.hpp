#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::remote_desktop {

void register_remote_desktop_commands(ipc::CommandTable& table);

}  // namespace halcyra::remote_desktop
