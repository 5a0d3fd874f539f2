// The commands these tests run: the git suite's and the quick operations'.
#include "features/zulk_git/ops/commands.hpp"
#include "features/zulk_git/suite/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  zulk_git::suite::register_zulk_git_suite_commands(table);
  zulk_git::ops::register_zulk_git_ops_commands(table);
}

}  // namespace halcyra::testing
