// The commands these tests run: those of the conversation fixture, the message and chat-item
// commands among them.
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
