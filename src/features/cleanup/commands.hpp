// The disk cleanup's commands: scanning, browsing the result, marks, removal, git probes,
// export and the elevated restart.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::cleanup {

void register_cleanup_commands(ipc::CommandTable& table);

}  // namespace halcyra::cleanup
