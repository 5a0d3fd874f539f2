#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::shortcut_keys {

// list_shortcut_keys, update_shortcut_key, reset_shortcut_key.
void register_shortcut_keys_commands(ipc::CommandTable& table);

}  // namespace halcyra::shortcut_keys
