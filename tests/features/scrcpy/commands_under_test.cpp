// The commands these tests run: the Android mirror's, and the device console's beside them.
#include "features/scrcpy/commands.hpp"
#include "features/scrcpy_link/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  scrcpy::register_scrcpy_commands(table);
  scrcpy_link::register_scrcpy_link_commands(table);
}

}  // namespace halcyra::testing
