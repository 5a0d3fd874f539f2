// The commands these tests run: the SSH client's.
#include "features/ssh_client/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  ssh_client::register_ssh_client_commands(table);
}

}  // namespace halcyra::testing
