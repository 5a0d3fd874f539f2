// The commands these tests run: the quick git operations'.
#include "features/zulk_git/ops/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  zulk_git::ops::register_zulk_git_ops_commands(table);
}

}  // namespace halcyra::testing
