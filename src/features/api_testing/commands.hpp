#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::api_testing {

// create/list/get/rename/delete of test projects, environments and environment variables.
void register_api_testing_commands(ipc::CommandTable& table);

}  // namespace halcyra::api_testing
