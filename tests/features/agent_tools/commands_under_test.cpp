// The commands these tests run: the agent tools'.
#include "features/agent_tools/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  agent_tools::register_agent_tools_commands(table);
}

}  // namespace halcyra::testing
