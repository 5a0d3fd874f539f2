// The commands these tests run: the git suite's.
#include "features/zulk_git/suite/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  zulk_git::suite::register_zulk_git_suite_commands(table);
}

}  // namespace halcyra::testing
