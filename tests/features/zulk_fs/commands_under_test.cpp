// The commands these tests run: the file area's.
#include "features/zulk_fs/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  zulk_fs::register_zulk_fs_commands(table);
}

}  // namespace halcyra::testing
