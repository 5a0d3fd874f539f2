// The commands under test of the programs that cross the whole program: every command.
#include "program/register.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  app::StartupSteps steps;
  program::register_all(table, steps);
}

}  // namespace halcyra::testing
