#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::scrcpy {
void register_scrcpy_commands(ipc::CommandTable& table);
}
