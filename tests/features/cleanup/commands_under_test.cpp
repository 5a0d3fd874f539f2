// The commands these tests run: the clean-up area's.
#include "features/cleanup/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  cleanup::register_cleanup_commands(table);
}

}  // namespace halcyra::testing
