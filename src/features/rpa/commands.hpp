#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::rpa {
void register_rpa_commands(ipc::CommandTable& table);
}
