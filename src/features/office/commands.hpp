// The office editor's commands: editing sessions, direct file work and new document paths.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::office {

void register_office_commands(ipc::CommandTable& table);

}  // namespace halcyra::office
