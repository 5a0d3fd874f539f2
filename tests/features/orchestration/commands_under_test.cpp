// The commands these tests run: the orchestration area's.
#include "features/orchestration/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  orchestration::register_orchestration_commands(table);
}

}  // namespace halcyra::testing
