// The note records and note-folder commands.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::commands::note {

void register_note_commands(ipc::CommandTable& table);

}  // namespace halcyra::commands::note
