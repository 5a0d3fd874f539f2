// The commands these tests run: the remote desktop's.
#include "features/remote_desktop/service/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  remote_desktop::register_remote_desktop_commands(table);
}

}  // namespace halcyra::testing
