// The commands these tests run: the application menu's.
#include "features/app_menu/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  app_menu::register_app_menu_commands(table);
}

}  // namespace halcyra::testing
