// The commands these tests run: the conversation area's (and an operation conversation's file
// lookup), and those of the conversation fixture's helpers.
#include "features/operation_conversation/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  operation_conversation::register_operation_conversation_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
