// The commands of the offline speech and translation models.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::speech {

void register_speech_commands(ipc::CommandTable& table);

}  // namespace halcyra::speech
