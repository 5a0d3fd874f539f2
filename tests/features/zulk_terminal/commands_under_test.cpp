// The commands these tests run: the terminal area's.
#include "features/zulk_terminal/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  zulk_terminal::register_zulk_terminal_commands(table);
}

}  // namespace halcyra::testing
