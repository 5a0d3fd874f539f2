#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::store {

// store_get_item, store_set_item, store_remove_item, store_get_all, store_clear.
void register_store_commands(ipc::CommandTable& table);

}  // namespace halcyra::store
