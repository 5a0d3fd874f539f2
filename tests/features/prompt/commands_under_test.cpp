// The commands these tests run: the prompt library's.
#include "features/prompt/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  prompt::register_prompt_commands(table);
}

}  // namespace halcyra::testing
