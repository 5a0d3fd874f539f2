// The commands these tests run: the account area's, and an HTTP request that carries the signed-in
// header.
#include "features/account/commands.hpp"
#include "features/net_commands/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  account::register_account_commands(table);
  net_commands::register_net_commands(table);
}

}  // namespace halcyra::testing
