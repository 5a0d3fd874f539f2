// The zulk file-system commands of the explorer and editor.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::zulk_fs {

void register_zulk_fs_commands(ipc::CommandTable& table);

}  // namespace halcyra::zulk_fs
