#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::remote_desktop {

// The controlling end's commands: connecting, files, forwarding and the tools of a session.
void register_remote_desktop_client_commands(ipc::CommandTable& table);

}  // namespace halcyra::remote_desktop
