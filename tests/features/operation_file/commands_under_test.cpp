// The commands these tests run: the operation files', and those of the conversation fixture's
// helpers.
#include "features/operation_file/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  operation_file::register_operation_file_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
