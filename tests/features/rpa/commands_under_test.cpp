// The commands these tests run: the RPA area's.
#include "features/rpa/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  rpa::register_rpa_commands(table);
}

}  // namespace halcyra::testing
