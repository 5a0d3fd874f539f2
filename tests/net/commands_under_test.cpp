// The commands these tests run: the HTTP and WebSocket commands.
#include "features/net_commands/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  net_commands::register_net_commands(table);
}

}  // namespace halcyra::testing
