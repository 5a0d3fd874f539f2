// The commands these tests run: the LAN transfer area's.
#include "features/lan_transfer/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  lan_transfer::register_lan_transfer_commands(table);
}

}  // namespace halcyra::testing
