// The commands these tests run: the shell area's.
#include "features/shell/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  shell::register_shell_commands(table);
}

}  // namespace halcyra::testing
