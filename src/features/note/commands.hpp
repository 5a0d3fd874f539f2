// The note records and note-folder commands.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::note {

void register_note_commands(ipc::CommandTable& table);

}  // namespace halcyra::note
