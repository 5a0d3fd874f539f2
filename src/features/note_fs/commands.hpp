// The note file system commands: file operations on note paths, the folder listing and the
// note folder watcher.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::note_fs {

void register_note_fs_commands(ipc::CommandTable& table);

}  // namespace halcyra::note_fs
