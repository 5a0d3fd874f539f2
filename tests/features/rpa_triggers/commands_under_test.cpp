// The commands these tests run: the triggers', and the RPA area's that remove a trigger.
#include "features/rpa/commands.hpp"
#include "features/rpa_triggers/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  rpa_triggers::register_rpa_triggers_commands(table);
  rpa::register_rpa_commands(table);
}

}  // namespace halcyra::testing
