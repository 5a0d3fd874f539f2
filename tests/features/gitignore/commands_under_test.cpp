// The commands these tests run: the gitignore area's.
#include "features/gitignore/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  gitignore::register_gitignore_commands(table);
}

}  // namespace halcyra::testing
