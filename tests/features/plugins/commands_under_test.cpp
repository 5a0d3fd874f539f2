// The commands these tests run: the plug-in commands, through the table's plug-in router.
#include "features/plugins/plugins.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  plugins::register_plugin_commands(table);
}

}  // namespace halcyra::testing
