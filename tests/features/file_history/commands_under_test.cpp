// The commands these tests run: the file history's, and those of the conversation fixture's
// helpers.
#include "features/file_history/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  file_history::register_file_history_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
