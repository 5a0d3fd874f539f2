// The commands these tests run: the terminal sessions'.
#include "features/terminal_session/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  terminal_session::register_terminal_session_commands(table);
}

}  // namespace halcyra::testing
