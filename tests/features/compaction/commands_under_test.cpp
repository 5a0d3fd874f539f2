// The commands these tests run: the compaction area's, and those of the conversation fixture's
// helpers.
#include "features/compaction/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  compaction::register_compaction_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
