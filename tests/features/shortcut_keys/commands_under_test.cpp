// The commands these tests run: the shortcut keys area's.
#include "features/shortcut_keys/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  shortcut_keys::register_shortcut_keys_commands(table);
}

}  // namespace halcyra::testing
